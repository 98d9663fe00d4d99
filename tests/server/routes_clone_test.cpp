// Card images through the HTTP API: capture, apply, listing and deletion as the client sees
// them, with the job records that the client polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "platform/json_text.hpp"
#include "psp/transfer.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TempDir;
using test::TestServer;

// Collects only regular files, as paths relative to root with forward slashes. Folders are left
// out, and the set sorts the paths, so trees compare regardless of walk order.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

class CloneRoutes : public ::testing::Test {
 protected:
  // Images are kept below the test server's own home folder, so each test starts with none.
  fs::path images() const { return server.home() / ".tessarine/card-images"; }

  // The card is written into extra last, so it overrides any card given there. run_job hands back
  // the job record once it has ended.
  json::value capture(const fs::path& card, json::object extra = {}) {
    extra["card"] = card.string();
    return server.run_job("/api/clone/capture", extra);
  }
  json::value apply(const std::string& slug, const fs::path& card) {
    return server.run_job("/api/clone/apply", {{"slug", slug}, {"card", card.string()}});
  }
  // Also checks that the listing request itself succeeded before its images array is read.
  json::array listing() {
    auto res = server.get("/api/clone/list");
    EXPECT_EQ(res.status, 200u) << res.body;
    return res.json().at("images").as_array();
  }

  // The job's numbers agree with its result: every byte reported, every file counted.
  static void expect_totals(const json::value& job, std::uint64_t files, std::uint64_t bytes) {
    // ASSERT stops the remaining checks if the job did not finish, printing the whole record to
    // show why.
    ASSERT_EQ(job.at("status"), "done") << json::serialize(job);
    const json::value& r = job.at("result");
    EXPECT_EQ(r.at("files").to_number<std::uint64_t>(), files);
    EXPECT_EQ(r.at("bytes").to_number<std::uint64_t>(), bytes);
    EXPECT_EQ(job.at("files_done").to_number<std::uint64_t>(), files);
    EXPECT_EQ(job.at("files_total").to_number<std::uint64_t>(), files);
    EXPECT_EQ(job.at("grand_total").to_number<std::uint64_t>(), bytes);
    EXPECT_EQ(job.at("overall_done").to_number<std::uint64_t>(), bytes);
    // A finished job no longer names a current file, and its per-file percentage is back to zero.
    EXPECT_EQ(job.at("current_name"), "");
    EXPECT_EQ(job.at("current_pct").to_number<double>(), 0.0);
  }

  TempDir work;
  TestServer server;
};

TEST_F(CloneRoutes, CaptureWritesTheExactManifest) {
  fs::path card = work / "card";
  test::write_file(card / "PSP/GAME/X/EBOOT.PBP", "eboot");
  // Two chunks and a bit, so progress crosses file and chunk boundaries.
  test::write_file(card / "ISO/big.iso", std::string(2 * psp::transfer::CHUNK + 7, 'g'));
  // Five bytes of "eboot" plus the big.iso size of two chunks and seven bytes.
  std::uint64_t bytes = 5 + 2 * psp::transfer::CHUNK + 7;

  // Seconds since the epoch as a double, taken before any capture, so the manifest's created time
  // must not be earlier.
  double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Capturing twice under the same name must give the same counts and manifest each time, so a
  // repeat overlays the image rather than adding to its totals.
  for (int round = 0; round < 2; ++round) {
    // The doubled slash and trailing "/." must not leak into the result: "source" is compared
    // against the plain card path.
    json::value job = capture(work.path().string() + "//card/./", {{"name", "Golden card"}});
    expect_totals(job, 2, bytes);
    EXPECT_EQ(job.at("kind"), "clone-capture");
    EXPECT_EQ(job.at("phase"), "Imaging card");
    EXPECT_EQ(job.at("log").as_array().back(), "captured 2 files (Golden card)");

    const json::object& r = job.at("result").as_object();
    std::vector<std::string> keys;
    for (const auto& m : r) keys.emplace_back(m.key());
    // The result members come in this fixed order, which the client relies on.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "created", "bytes", "files", "source", "slug"}));
    EXPECT_EQ(r.at("name"), "Golden card");
    // "Golden card" becomes "Golden-card": the space turns into a hyphen.
    EXPECT_EQ(r.at("slug"), "Golden-card");
    EXPECT_EQ(r.at("source"), json::value(card.string()));

    // The time is checked apart: the test client's JSON reader may round its last digit.
    std::string text = test::read_file(images() / "Golden-card/manifest.json");
    std::smatch created;
    // The created number is pulled out of the text, so the byte-for-byte comparison below can
    // reuse the exact digits the server wrote.
    ASSERT_TRUE(std::regex_search(text, created, std::regex("\"created\": ([0-9.e+]+),")));
    EXPECT_NEAR(std::stod(created[1]), r.at("created").to_number<double>(), 1e-3);
    EXPECT_GE(std::stod(created[1]), started);
    // Pins the whole manifest: two-space indent, this member order, an empty "empty_folders" list
    // and no trailing newline. The slug is in the job result but not in the manifest.
    EXPECT_EQ(text, "{\n  \"name\": \"Golden card\",\n  \"created\": " + created[1].str() +
                        ",\n  \"bytes\": " + std::to_string(bytes) +
                        ",\n  \"files\": 2,\n  \"source\": \"" + card.string() +
                        "\",\n  \"empty_folders\": []\n}");
  }
  // The image's data folder mirrors the card's relative paths.
  EXPECT_EQ(files_under(images() / "Golden-card/data"),
            (std::set<std::string>{"ISO/big.iso", "PSP/GAME/X/EBOOT.PBP"}));
  EXPECT_EQ(test::read_file(images() / "Golden-card/data/PSP/GAME/X/EBOOT.PBP"), "eboot");
}

// Names with no ASCII word character fall back to the slug "image". Because of that, the first and
// third captures share one image.
TEST_F(CloneRoutes, NamesWithoutWordCharactersShareTheSlugImage) {
  fs::path card = work / "card";
  test::write_file(card / "a", "1");
  json::value first = capture(card, {{"name", "  !!! "}});
  json::value second = capture(card, {{"name", "\xc3\x89t\xc3\xa9"}});  // "Été" -> "t"
  json::value third = capture(card, {{"name", "\xc3\xa9\xc3\xa8"}});
  // The accented letters are dropped from "Été", leaving only "t" as its slug.
  EXPECT_EQ(first.at("result").at("slug"), "image");
  EXPECT_EQ(second.at("result").at("slug"), "t");
  EXPECT_EQ(third.at("result").at("slug"), "image");
  // The manifest keeps the name exactly, non-ASCII escaped.
  std::string text = test::read_file(images() / "image/manifest.json");
  EXPECT_NE(text.find("\"name\": \"\\u00e9\\u00e8\""), std::string::npos) << text;
  json::array list = listing();
  // Two images, "image" and "t". "image" sorts first, and its listed name comes from the third
  // capture, read back as UTF-8.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("slug"), "image");
  EXPECT_EQ(list[0].at("name"), "\xc3\xa9\xc3\xa8");
}

// Dropped everywhere are .DS_Store files and any "._" file or folder, contents included. Dropped
// at the card root are .Trashes, .fseventsd, .Spotlight-V100, .TemporaryItems, .apDisk and System
// Volume Information. Other dot entries such as .hidden and .config are kept.
TEST_F(CloneRoutes, CaptureLeavesOutHostBookkeeping) {
  fs::path card = work / "card";
  test::write_file(card / "PSP/GAME/X/EBOOT.PBP", "e");
  test::write_file(card / ".hidden", "h");
  test::write_file(card / ".config/settings", "s");
  test::write_file(card / ".DS_Store", "x");
  test::write_file(card / "PSP/.DS_Store", "x");
  test::write_file(card / ".Trashes/501/old.iso", "x");
  test::write_file(card / ".fseventsd/0000", "x");
  test::write_file(card / ".Spotlight-V100/Store-V2/db", "x");
  test::write_file(card / ".TemporaryItems/folders.501/t", "x");
  test::write_file(card / ".apDisk", "x");
  test::write_file(card / "System Volume Information/IndexerVolumeGuid", "x");
  test::write_file(card / "._root", "x");
  test::write_file(card / "PSP/GAME/._X/EBOOT.PBP", "x");
  test::write_file(card / "PSP/GAME/X/._EBOOT.PBP", "x");

  json::value job = capture(card, {{"name", "clean"}});
  // The three kept files hold one byte each, so three files and three bytes.
  expect_totals(job, 3, 3);
  EXPECT_EQ(files_under(images() / "clean/data"),
            (std::set<std::string>{".config/settings", ".hidden", "PSP/GAME/X/EBOOT.PBP"}));
}

TEST_F(CloneRoutes, EmptyCardGivesZerosAndNoProgress) {
  // A card made only of folders: nothing is copied, but the image is still recorded and listed.
  fs::create_directories(work / "empty/only/folders");
  json::value job = capture(work / "empty", {{"name", "blank"}});
  expect_totals(job, 0, 0);
  EXPECT_EQ(job.at("log").as_array().back(), "captured 0 files (blank)");
  ASSERT_EQ(listing().size(), 1u);
  EXPECT_EQ(listing()[0].at("files"), 0);
}

TEST_F(CloneRoutes, MissingCardFailsTheJobWithTheNormalForm) {
  // The error names the normalized path, without the doubled slash or trailing "/.".
  json::value job = capture(work.path().string() + "//nope/./", {{"name", "gone"}});
  std::string want = "Card not found: " + (work / "nope").string();
  EXPECT_EQ(job.at("status"), "error");
  EXPECT_EQ(job.at("error"), json::value(want));
  EXPECT_EQ(job.at("log").as_array().back(), json::value("ERROR: " + want));
  // A failed job carries a null result and logs the error with an "ERROR: " prefix. No image
  // appears in the listing.
  EXPECT_TRUE(job.at("result").is_null());
  EXPECT_TRUE(listing().empty());
}

TEST_F(CloneRoutes, SecondCaptureUnderOneNameKeepsEarlierFiles) {
  test::write_file(work / "one/a.txt", "a1");
  test::write_file(work / "one/shared.txt", "first");
  test::write_file(work / "two/shared.txt", "second!");
  test::write_file(work / "two/b.txt", "b");
  capture(work / "one", {{"name", "Same name"}});
  // Each whitespace character becomes its own hyphen, so the doubled space yields a different
  // image from "Same name".
  json::value job = capture(work / "two", {{"name", "Same  name"}});  // "Same--name"
  EXPECT_EQ(job.at("result").at("slug"), "Same--name");
  // Capturing "two" into the existing Same-name image overlays it. a.txt from the first capture
  // survives, shared.txt takes the newer content and b.txt is added.
  capture(work / "two", {{"name", "Same name"}});

  fs::path data = images() / "Same-name/data";
  EXPECT_EQ(files_under(data), (std::set<std::string>{"a.txt", "b.txt", "shared.txt"}));
  EXPECT_EQ(test::read_file(data / "shared.txt"), "second!");
  json::array list = listing();
  ASSERT_EQ(list.size(), 2u);
  // The manifest describes only the latest capture.
  EXPECT_EQ(list[1].at("slug"), "Same-name");
  EXPECT_EQ(list[1].at("files"), 2);
  // Seven bytes of "second!" plus one of "b": only the last capture is counted.
  EXPECT_EQ(list[1].at("bytes"), 8);
  EXPECT_EQ(list[1].at("source"), json::value((work / "two").string()));
}

TEST_F(CloneRoutes, ApplyReplacesSamePathsAndLeavesOtherFiles) {
  fs::path golden = work / "golden";
  test::write_file(golden / "PSP/GAME/X/EBOOT.PBP", "new eboot");
  test::write_file(golden / "ISO/game.iso", std::string(psp::transfer::CHUNK + 1, 'i'));
  test::write_file(golden / ".hidden", "h");
  capture(golden, {{"name", "gold"}});
  // Files that reached the image by other means are written too: apply skips nothing.
  test::write_file(images() / "gold/data/._extra", "x");

  fs::path target = work / "target";
  test::write_file(target / "PSP/GAME/X/EBOOT.PBP", "old");
  test::write_file(target / "PSP/SAVEDATA/save.bin", "keep me");

  // The trailing slash on the card path is accepted.
  json::value job = apply("gold", target.string() + "/");
  // Nine bytes of "new eboot", one chunk and a byte of game.iso, and one byte each for .hidden and
  // ._extra.
  std::uint64_t bytes = 9 + psp::transfer::CHUNK + 1 + 1 + 1;
  expect_totals(job, 4, bytes);
  EXPECT_EQ(job.at("kind"), "clone-apply");
  EXPECT_EQ(job.at("phase"), "Writing image to card");
  EXPECT_EQ(job.at("log").as_array().back(), "wrote 4 files to card");
  std::vector<std::string> keys;
  for (const auto& m : job.at("result").as_object()) keys.emplace_back(m.key());
  // Apply's result holds only the file and byte counts, in that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "bytes"}));

  EXPECT_EQ(test::read_file(target / "PSP/GAME/X/EBOOT.PBP"), "new eboot");
  // Files the image does not hold stay on the card: apply never deletes.
  EXPECT_EQ(test::read_file(target / "PSP/SAVEDATA/save.bin"), "keep me");
  EXPECT_EQ(files_under(target),
            (std::set<std::string>{"._extra", ".hidden", "ISO/game.iso", "PSP/GAME/X/EBOOT.PBP",
                                   "PSP/SAVEDATA/save.bin"}));
}

TEST_F(CloneRoutes, ApplyChecksTheImageBeforeTheCard) {
  test::write_file(work / "card/a", "a");
  capture(work / "card", {{"name", "real"}});
  // Folders that a slug climbing out of the images folder would reach.
  test::write_file(server.home() / ".tessarine/data/planted", "p");
  // The folder that the "a/b" slug would reach.
  test::write_file(images() / "a/b/data/planted", "p");

  struct Case {
    std::string slug, card, error;
  } cases[] = {
      {"nope", "/no/such/card", "image not found"},
      {"..", (work / "card").string(), "image not found"},
      {".", (work / "card").string(), "image not found"},
      {"a/b", (work / "card").string(), "image not found"},
      {"a\\b", (work / "card").string(), "image not found"},
      {"real", "/no//such/card/", "Card not found: /no/such/card"},
  };
  for (const auto& c : cases) {
    json::value job = apply(c.slug, c.card);
    EXPECT_EQ(job.at("status"), "error") << c.slug;
    EXPECT_EQ(job.at("error"), json::value(c.error)) << c.slug;
  }
  // Nothing from the planted folders reached the card.
  EXPECT_FALSE(fs::exists(work / "card/planted"));

  // A slug that is not text names no image either.
  json::value job = server.run_job(
      "/api/clone/apply", {{"slug", json::array{"real"}}, {"card", (work / "card").string()}});
  EXPECT_EQ(job.at("error"), "image not found");
}

// These checks happen when a job is asked for: each answers 400 at once, with the exact error body
// and no job.
TEST_F(CloneRoutes, StartingChecksAnswerWithoutAJob) {
  struct Case {
    std::string target;
    json::object body;
    std::string error;
  } cases[] = {
      {"/api/clone/capture", {}, "no card selected"},
      {"/api/clone/capture", {{"card", nullptr}}, "no card selected"},
      {"/api/clone/capture", {{"card", ""}, {"name", "x"}}, "no card selected"},
      // Without a name a capture would add to whatever image has a made-up one.
      {"/api/clone/capture", {{"card", "/c"}}, "give the image a name"},
      {"/api/clone/capture", {{"card", "/c"}, {"name", nullptr}}, "give the image a name"},
      {"/api/clone/capture", {{"card", "/c"}, {"name", ""}}, "give the image a name"},
      {"/api/clone/capture", {{"card", "/c"}, {"name", " \t "}}, "give the image a name"},
      {"/api/clone/capture", {{"card", "/c"}, {"name", 7}}, "give the image a name"},
      {"/api/clone/apply", {{"card", "/c"}}, "need a card and an image"},
      {"/api/clone/apply", {{"card", "/c"}, {"slug", ""}}, "need a card and an image"},
      {"/api/clone/apply", {{"slug", "x"}, {"card", nullptr}}, "need a card and an image"},
  };
  for (const auto& c : cases) {
    auto res = server.post(c.target, c.body);
    EXPECT_EQ(res.status, 400u) << c.target << " " << json::serialize(c.body);
    EXPECT_EQ(res.body, "{\"error\": \"" + c.error + "\"}");
  }
}

TEST_F(CloneRoutes, DeleteTakesOnlyPlainFolderNames) {
  test::write_file(work / "card/a", "a");
  capture(work / "card", {{"name", "doomed"}});
  test::write_file(images() / "a/b/data/x", "x");

  // Missing, empty, ".", "..", nested and unknown slugs each answer 200 with ok false. Both the
  // real image and the nested folder survive them.
  for (json::object body : {json::object{}, json::object{{"slug", ""}},
                            json::object{{"slug", ".."}}, json::object{{"slug", "."}},
                            json::object{{"slug", "a/b"}}, json::object{{"slug", "missing"}}}) {
    auto res = server.post("/api/clone/delete", body);
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, "{\"ok\": false}") << json::serialize(body);
  }
  EXPECT_TRUE(fs::exists(images() / "doomed/manifest.json"));
  EXPECT_TRUE(fs::exists(images() / "a/b/data/x"));

  EXPECT_EQ(server.post("/api/clone/delete", {{"slug", "doomed"}}).body, "{\"ok\": true}");
  EXPECT_FALSE(fs::exists(images() / "doomed"));
  // A second delete of the same slug finds nothing and answers false.
  EXPECT_EQ(server.post("/api/clone/delete", {{"slug", "doomed"}}).body, "{\"ok\": false}");
}

// Only folders whose manifest.json reads as a JSON object of valid UTF-8 are listed. Broken JSON,
// an array, a non-UTF-8 byte, a missing manifest, a manifest that is a folder and a stray file are
// all skipped.
TEST_F(CloneRoutes, ListingOrdersByCodePointAndHidesBadManifests) {
  EXPECT_EQ(server.get("/api/clone/list").body, "{\"images\": []}");
  test::write_file(images() / "alpha/manifest.json",
                   "{\"name\": \"a\", \"slug\": \"wrong\", \"x\": 1}");
  test::write_file(images() / "Zeta/manifest.json", "{\"name\": \"Z\"}");
  test::write_file(images() / "broken/manifest.json", "{\"name\": ");
  test::write_file(images() / "list/manifest.json", "[1, 2]");
  test::write_file(images() / "binary/manifest.json", "{\"name\": \"\xff\"}");
  fs::create_directories(images() / "bare/data");
  fs::create_directories(images() / "dir-manifest/manifest.json");
  test::write_file(images() / "stray-file", "{}");

  // Members are kept as stored, but the slug is always the folder name: "wrong" is replaced in
  // place, and Zeta gains one after its name. "Zeta" lists before "alpha" since 'Z' sorts below
  // 'a' by code point.
  EXPECT_EQ(server.get("/api/clone/list").body,
            "{\"images\": [{\"name\": \"Z\", \"slug\": \"Zeta\"}, "
            "{\"name\": \"a\", \"slug\": \"alpha\", \"x\": 1}]}");
}

}  // namespace
}  // namespace tess::server
