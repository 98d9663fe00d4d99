// Paths with a NUL byte through every route that takes a path. The system calls would see
// only the part before the NUL ("…/Mid40.iso\0.evil" is "…/Mid40.iso" to them), so each such
// path must be refused, with the route's or the item's usual error, before anything is
// opened: the card stays byte for byte as it was.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>

#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TestServer;
using test::write_file;

// Built from a count and a char, because a NUL inside a string literal would end a C string at
// that point.
const std::string NUL(1, '\0');

// Every file below `root` with its content.
std::map<std::string, std::string> files_of(const fs::path& root) {
  // Keyed by relative path, so comparing two maps checks the file names and every byte of content
  // together.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[e.path().lexically_relative(root).string()] = test::read_file(e.path());
  }
  return out;
}

// An empty `error` leaves the answer's text unchecked, and an empty `job_status` means the route
// is not expected to start a job.
struct Expect {
  unsigned status;
  std::string error;  // the start of the answer's "error", or of its "message" (eject)
  // For a route that starts a job: the job's status and the start of its error, or of its
  // last log line when it ends "done".
  std::string job_status;
  std::string job_text;
};

class NulPaths : public ::testing::Test {
 protected:
  NulPaths() {
    card_ = server_.home() / "Volumes" / "CARD";
    // Each copy of Mid40.iso has its own size and fill byte, so a file copied from the wrong
    // source would show up in the comparison.
    write_file(card_ / "ISO" / "Mid40.iso", std::string(40000, 'c'));
    write_file(card_ / "PSP" / "GAME" / "SLUS00001" / "EBOOT.PBP", "converted before");
    game_ = write_file(server_.home() / "library" / "Mid40.iso", std::string(50000, 'g'));
    write_file(server_.home() / "cfw" / "PSP" / "GAME" / "CFW" / "EBOOT.PBP", "firmware");
    write_file(server_.home() / "dump" / "Mid40.iso", std::string(30000, 'd'));
    write_file(server_.home() / "image-card" / "ISO" / "Mid40.iso", std::string(20000, 'i'));
    // The fake converter appends to "converter-ran" on every run, which lets the test prove it was
    // never started.
    test::write_script(
        server_.home() / "bin" / "popstation",
        "echo ran >> \"" + (server_.home() / "converter-ran").string() + "\"\nprintf x > \"$2\"\n");
    json::object cfg{{"cfw_dir", (server_.home() / "cfw").string()},
                     {"library_dir", (server_.home() / "library").string()},
                     {"pops_bin", (server_.home() / "bin" / "popstation").string()}};
    EXPECT_EQ(server_.post("/api/config", cfg).status, 200u);
    // Captures the image "img" and saves a recipe, so the apply, delete and recipe-run cases reach
    // a real image and a real recipe id.
    json::value captured = server_.run_job(
        "/api/clone/capture",
        json::object{{"card", (server_.home() / "image-card").string()}, {"name", "img"}});
    EXPECT_EQ(captured.at("status"), "done") << json::serialize(captured);
    json::object recipe{{"name", "r"}, {"game_paths", json::array{game_.string()}}};
    recipe_id_ = std::string(
        server_.post("/api/recipes/save", recipe).json().at("recipe").at("id").as_string());
  }

  void check(const std::string& name, const std::string& route, const json::object& body,
             const Expect& want) {
    SCOPED_TRACE(name);
    const auto before = files_of(card_);
    test::HttpResponse r = server_.post(route, body);
    EXPECT_EQ(r.status, want.status) << r.body;
    json::value answer = r.json();
    if (!want.error.empty()) {
      const json::object& o = answer.as_object();
      // Eject answers with `message` instead of `error`, so the first key present is read.
      const json::value* text =
          o.if_contains("error") ? o.if_contains("error") : o.if_contains("message");
      ASSERT_NE(text, nullptr) << r.body;
      // rfind from position 0 returning 0 is a starts-with test: only the start of the text is
      // fixed.
      EXPECT_EQ(std::string(text->as_string()).rfind(want.error, 0), 0u) << r.body;
    }
    if (!want.job_status.empty()) {
      ASSERT_TRUE(answer.as_object().contains("job_id")) << r.body;
      json::value job = server_.wait_job(std::string(answer.at("job_id").as_string()));
      EXPECT_EQ(job.at("status").as_string(), want.job_status) << json::serialize(job);
      // A job that ends "done" can still refuse an item; that shows in its last log line rather
      // than in `error`.
      std::string text = want.job_status == "error"
                             ? std::string(job.at("error").as_string())
                             : std::string(job.at("log").as_array().back().as_string());
      EXPECT_EQ(text.rfind(want.job_text, 0), 0u) << json::serialize(job);
    }
    // Runs for every case, whether the route refused the request at once or through a job.
    EXPECT_TRUE(files_of(card_) == before) << "the card changed";
  }

  TestServer server_;
  fs::path card_, game_;
  std::string recipe_id_;
};

TEST_F(NulPaths, EveryRouteRefusesThemAndLeavesTheCardAlone) {
  const std::string card = card_.string();
  // Cut at the NUL, this names the real card; the expected messages give only the part before the
  // NUL and are checked as prefixes.
  const std::string bad_card = card + NUL + "x";
  const std::string bad_game = card_.string() + "/ISO/Mid40.iso" + NUL + ".evil";
  const std::string missing = "No such file or directory";
  const std::string card_not_found = "Card path not found: " + card;
  // Card paths are refused with 400, or as an error job for capture and apply. Game and plan-item
  // paths reach the job and fail per item. The image-name delete answers 200 with nothing checked
  // beyond the unchanged card.
  struct Case {
    std::string name, route;
    json::object body;
    Expect want;
  } cases[] = {
      {"transfer, game path",
       "/api/transfer",
       {{"card", card}, {"paths", json::array{bad_game}}, {"compress", false}},
       {200, "", "error", missing}},
      {"transfer, game from the library",
       "/api/transfer",
       {{"card", card}, {"paths", json::array{game_.string() + NUL + ".evil"}}},
       {200, "", "error", missing}},
      {"transfer, card",
       "/api/transfer",
       {{"card", bad_card}, {"paths", json::array{game_.string()}}},
       {400, card_not_found, "", ""}},
      {"prep, card", "/api/prep", {{"card", bad_card}}, {400, card_not_found, "", ""}},
      {"eject, card", "/api/eject", {{"card", bad_card}}, {400, card_not_found, "", ""}},
      {"provision, card", "/api/provision", {{"card", bad_card}}, {400, card_not_found, "", ""}},
      {"recipe run, card",
       "/api/recipes/run",
       {{"id", recipe_id_}, {"card", bad_card}},
       {400, card_not_found, "", ""}},
      {"capture, card",
       "/api/clone/capture",
       {{"card", bad_card}, {"name", "other"}},
       {200, "", "error", "Card not found: " + card}},
      {"apply, card",
       "/api/clone/apply",
       {{"card", bad_card}, {"slug", "img"}},
       {200, "", "error", "Card not found: " + card}},
      {"apply, image name",
       "/api/clone/apply",
       {{"card", card}, {"slug", "img" + NUL + "x"}},
       {200, "", "error", "image not found"}},
      {"delete, image name", "/api/clone/delete", {{"slug", "img" + NUL + "x"}}, {200, "", "", ""}},
      {"PS1 list, folder",
       "/api/ps1/list",
       {{"src", card + "/ISO" + NUL + "x"}},
       {400, "Folder not found: " + card + "/ISO", "", ""}},
      {"PS1 convert, card",
       "/api/ps1/convert",
       {{"card", bad_card}, {"paths", json::array{game_.string()}}},
       {400, card_not_found, "", ""}},
      {"PS1 convert, image path",
       "/api/ps1/convert",
       {{"card", card},
        {"paths", json::array{card + "/PSP/GAME/SLUS00001/EBOOT.PBP" + NUL + ".bin"}}},
       {200, "", "done", "\u2717 "}},
      {"organize plan, folder",
       "/api/organize/plan",
       {{"dir", (server_.home() / "library").string() + NUL + "x"}},
       {400, "Library folder not found: ", "", ""}},
      {"organize apply, plan item",
       "/api/organize/apply",
       {{"plan", json::array{json::object{
                     {"path", bad_game}, {"name", "Mid40.iso"}, {"proposed", "x.iso"}}}}},
       {500, "plan item without a usable path: ", "", ""}},
      {"ingest plan, folder",
       "/api/ingest/plan",
       {{"src", (server_.home() / "dump").string() + NUL + "x"}},
       {400, "Source folder not found: ", "", ""}},
      {"ingest apply, plan item",
       "/api/ingest/apply",
       {{"plan", json::array{json::object{
                     {"path", (server_.home() / "dump" / "Mid40.iso").string() + NUL + "x"},
                     {"target", bad_game},
                     {"size", 30000}}}}},
       {200, "", "error", missing}},
  };
  // All cases run in order against one server, so each later case also shows that the earlier ones
  // left the card alone.
  for (const auto& c : cases) check(c.name, c.route, c.body, c.want);

  // Would exist if any case, the PS1 convert of a NUL-bearing image path above all, had started
  // popstation.
  EXPECT_FALSE(fs::exists(server_.home() / "converter-ran")) << "the converter was started";
  // The delete with a NUL in the image name left the real "img" image in place.
  EXPECT_TRUE(fs::exists(server_.home() / ".tessarine" / "card-images" / "img" / "manifest.json"));
  // The ingest apply moved nothing out of the dump folder.
  EXPECT_TRUE(fs::exists(server_.home() / "dump" / "Mid40.iso"));
}

TEST_F(NulPaths, IconQueryAndSettingsPathsNameNothing) {
  const auto before = files_of(card_);
  // "%00" in the query decodes to a NUL: no such image, so no icon.
  EXPECT_EQ(server_.get("/api/icon?path=" + card_.string() + "/ISO/Mid40.iso%00.evil").status,
            404u);
  // The folder browser lists nothing for a file name with a NUL after it.
  for (const std::string& path :
       {std::string("/etc/passwd%00"), card_.string() + "/ISO/Mid40.iso%00"}) {
    // The browser refuses both paths with 400, and the answer has no `entries` key.
    test::HttpResponse browse = server_.get("/api/browse?path=" + path);
    EXPECT_EQ(browse.status, 400u) << path;
    EXPECT_EQ(browse.json().as_object().count("entries"), 0u) << path;
  }

  // The config route accepts these paths with 200; each later use then has to treat them as
  // unusable.
  json::object cfg{{"library_dir", card_.string() + NUL + "x"},
                   {"cfw_dir", card_.string() + NUL + "x"},
                   {"pops_bin", (server_.home() / "bin" / "popstation").string() + NUL + "x"}};
  ASSERT_EQ(server_.post("/api/config", cfg).status, 200u);
  test::HttpResponse library = server_.get("/api/library");
  EXPECT_EQ(library.status, 400u);
  EXPECT_EQ(
      std::string(library.json().at("error").as_string()).rfind("Library folder not found: ", 0),
      0u);
  EXPECT_EQ(
      server_.post("/api/provision", json::object{{"card", card_.string()}}).json().at("error"),
      "Set a valid CFW master folder in Settings first.");
  EXPECT_EQ(server_
                .post("/api/ps1/convert", json::object{{"card", card_.string()},
                                                       {"paths", json::array{game_.string()}}})
                .json()
                .at("error"),
            "Set your popstation binary in Settings first.");
  // `pops` is false because the stored popstation path contains a NUL.
  EXPECT_FALSE(server_.get("/api/config").json().at("pops").as_bool());
  EXPECT_TRUE(files_of(card_) == before);
}

}  // namespace
}  // namespace tess::server
