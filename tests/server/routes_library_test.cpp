// The library routes through a real server: listing, organize and ingest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "platform/json_text.hpp"
#include "psp/library.hpp"
#include "support/cso_writer.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::TempDir;
using test::TestServer;

// Gives each test a fresh temporary folder holding "lib", "dumps" and "work", together with its
// own server.
class LibraryRoutes : public ::testing::Test {
 protected:
  // The ASSERT inside this void helper only ends the helper. The calling test goes on after a
  // failed save.
  void set_library(const std::string& dir) {
    ASSERT_EQ(server_.post("/api/config", {{"library_dir", dir}}).status, 200u);
  }
  fs::path lib() const { return tmp_ / "lib"; }
  fs::path src() const { return tmp_ / "dumps"; }
  // Builds a game image under "work" and returns its bytes, so the tests can write it under any
  // name.
  std::string game_iso(const std::string& title, const std::string& id) {
    return test::make_game_iso(tmp_ / "work", title, id);
  }
  // Gives the same text form the server writes, so expected values can be compared with raw bodies
  // character for character.
  static std::string text(const json::value& v) { return platform::to_json_text(v); }
  // Sorts the names, so comparisons do not depend on directory order. Dot-named files such as the
  // cache file are included.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  TestServer server_;
};

// With no library set, the listing is empty and library_dir is "". Once a folder that does not
// exist is set, the answer is 400.
TEST_F(LibraryRoutes, LibraryListing) {
  auto empty = server_.get("/api/library");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"games": [], "library_dir": ""})");

  set_library((tmp_ / "missing").string());
  auto missing = server_.get("/api/library");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.json(),
            json::value({{"error", "Library folder not found: " + (tmp_ / "missing").string()}}));

  test::write_file(lib() / "Game [ABCD12345].zso", "abc");
  test::write_file(lib() / "notes.txt", "");
  set_library(lib().string());
  auto listed = server_.get("/api/library");
  EXPECT_EQ(listed.status, 200u);
  // notes.txt is left out. Title and game id are read from the bracketed name. The dump status is
  // unknown.
  EXPECT_EQ(
      listed.body,
      R"({"games": [{"name": "Game [ABCD12345].zso", "path": ")" + lib().string() +
          R"(/Game [ABCD12345].zso", "size": 3, "ext": "zso", "title": )"
          R"("Game", "game_id": "ABCD12345", "cso_problem": null, "dump": {"status": "unknown", )"
          R"("dat_name": null, "expected_name": null}}], "library_dir": ")" +
          lib().string() + R"("})");
  // Listing writes the cache file into the library folder.
  EXPECT_TRUE(fs::exists(lib() / ".tessarine-cache.json"));
}

// Several entries, names that need escapes, a game id missing: the listing's text is the
// text form of the entries as values, in the scan's order.
TEST_F(LibraryRoutes, LibraryListingOfSeveralEntriesIsTheirTextForm) {
  // The names hold a double quote, a backslash, UTF-8 bytes and an upper-case extension, so the
  // escaping of the body is tested.
  test::write_file(lib() / "b \"quoted\" [ABCD12345].iso", "12");
  test::write_file(lib() / "\xc3\x89t\xc3\xa9\\x.cso", "");
  test::write_file(lib() / "a.ZSO", "abcd");
  set_library(lib().string());
  json::object expected;
  // The expected games come from the same scan the route uses, with only the dump member replaced
  // below.
  expected["games"] = json::value_from(psp::library::scan_library(lib().string()));
  expected["library_dir"] = lib().string();
  ASSERT_EQ(expected["games"].as_array().size(), 3u);
  // With no DAT in use, every dump is unknown.
  for (json::value& g : expected["games"].as_array()) {
    g.as_object()["dump"] = {
        {"status", "unknown"}, {"dat_name", nullptr}, {"expected_name", nullptr}};
  }
  // The first round writes the cache and the second is answered from it. Both must give the same
  // text.
  for (int round = 0; round < 2; ++round) {  // without and with the cache file
    auto listed = server_.get("/api/library");
    EXPECT_EQ(listed.status, 200u);
    EXPECT_EQ(listed.body, text(expected));
  }
}

// With neither a saved library nor a "dir", planning is refused. A "dir" that does not exist is
// named in the error. Applying with no plan at all succeeds and does nothing.
TEST_F(LibraryRoutes, OrganizePlanChecks) {
  auto none = server_.post("/api/organize/plan", json::object());
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, R"({"error": "no library folder set"})");

  std::string missing = (tmp_ / "nope").string();
  auto gone = server_.post("/api/organize/plan", {{"dir", missing}});
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(gone.json().at("error"), json::value("Library folder not found: " + missing));

  auto no_plan = server_.post("/api/organize/apply", json::object());
  EXPECT_EQ(no_plan.status, 200u);
  EXPECT_EQ(no_plan.body, R"({"result": {"renamed": [], "skipped": []}})");
}

// Both ISOs carry the same id, and their titles differ only by ":" and "?". Both end up wanting
// "Same Game [ULUS10041].iso", so b.iso is marked as clashing with a.iso. "c ABCD12345.zso" has no
// readable image, so its title and id come from its name. "Kept" is already in the usual form and
// is not planned.
TEST_F(LibraryRoutes, OrganizeRenamesAndSkips) {
  test::write_file(lib() / "a.iso", game_iso("Same: Game", "ULUS10041"));
  test::write_file(lib() / "b.iso", game_iso("Same Game?", "ULUS10041"));
  test::write_file(lib() / "c ABCD12345.zso", "");
  test::write_file(lib() / "Kept [ABCD12346].cso", "");
  test::write_file(lib() / "x.ISO", game_iso("Upper", "ULUS10042"));
  set_library(lib().string());

  auto planned = server_.post("/api/organize/plan", json::object());
  ASSERT_EQ(planned.status, 200u);
  std::string l = lib().string();
  EXPECT_EQ(planned.body,
            R"({"plan": [{"path": ")" + l +
                R"(/a.iso", "current": "a.iso", "proposed": )"
                R"("Same Game [ULUS10041].iso", "skip": null, "clash": null}, {"path": ")" +
                l +
                R"(/b.iso", "current": "b.iso", "proposed": "Same Game [ULUS10041].iso", )"
                R"("skip": "target exists", "clash": "a.iso"}, {"path": ")" +
                l +
                R"(/c ABCD12345.zso", "current": "c ABCD12345.zso", "proposed": )"
                R"("c ABCD12345 [ABCD12345].zso", "skip": null, "clash": null}, {"path": ")" +
                l +
                R"(/x.ISO", "current": "x.ISO", "proposed": "Upper [ULUS10042].ISO", )"
                R"("skip": null, "clash": null}]})")
      << "the conventional name is not planned; x.ISO keeps its upper-case extension; b.iso is "
         "marked as apply will skip it";

  json::array plan = planned.json().at("plan").as_array();
  // Removing the file after planning makes apply skip it with "source missing". The added item is
  // renamed to its own name and is still listed as renamed.
  fs::remove(lib() / "c ABCD12345.zso");  // gone since planning
  plan.push_back(
      {{"path", (lib() / "Kept [ABCD12346].cso").string()}, {"proposed", "Kept [ABCD12346].cso"}});
  auto applied = server_.post("/api/organize/apply", {{"plan", plan}});
  ASSERT_EQ(applied.status, 200u);
  EXPECT_EQ(
      applied.body,
      R"({"result": {"renamed": [{"from": "a.iso", "to": "Same Game [ULUS10041].iso"}, )"
      R"({"from": "x.ISO", "to": "Upper [ULUS10042].ISO"}, {"from": "Kept [ABCD12346].cso", "to": )"
      R"("Kept [ABCD12346].cso"}], "skipped": [{"name": "b.iso", "reason": )"
      R"("target exists"}, {"name": "c ABCD12345.zso", "reason": "source missing"}]}})");
  // b.iso keeps its name, and the listing done by planning has left the cache file behind.
  EXPECT_EQ(names_in(lib()), (std::vector<std::string>{
                                 ".tessarine-cache.json", "Kept [ABCD12346].cso",
                                 "Same Game [ULUS10041].iso", "Upper [ULUS10042].ISO", "b.iso"}));
}

// Each bad proposed name fails the whole request with 500 partway through. The list holds a parent
// escape, an empty name, ".", a missing name and a non-string. Items before it are renamed and
// items after it are not.
TEST_F(LibraryRoutes, OrganizeStopsAtAnUnusableItem) {
  test::write_file(lib() / "a.iso", "");
  test::write_file(lib() / "b.iso", "");
  test::write_file(lib() / "c.iso", "");
  auto item = [&](const std::string& name, const json::value& proposed) {
    json::object o{{"path", (lib() / name).string()}};
    // A null in the list stands for leaving "proposed" out of the item.
    if (!proposed.is_null()) o["proposed"] = proposed;
    return o;
  };
  const json::value bad[] = {"../x.iso", "", ".", nullptr, 7};
  for (const json::value& proposed : bad) {
    SCOPED_TRACE(text(proposed));
    json::array plan{item("a.iso", "A.iso"), item("b.iso", proposed), item("c.iso", "C.iso")};
    auto res = server_.post("/api/organize/apply", {{"plan", plan}});
    EXPECT_EQ(res.status, 500u);
    EXPECT_TRUE(res.json().as_object().contains("error"));
    // The rename before the failing item stays; the one after it is not made.
    EXPECT_EQ(names_in(lib()), (std::vector<std::string>{"A.iso", "b.iso", "c.iso"}));
    // Puts a.iso back so that the next bad value starts from the same three files.
    fs::rename(lib() / "A.iso", lib() / "a.iso");
  }
  // Items with no path, an empty path or "/", and an item that is a bare string, also fail with
  // 500.
  const json::value bad_items[] = {json::object{{"proposed", "x.iso"}},
                                   json::object{{"path", ""}, {"proposed", "x.iso"}},
                                   json::object{{"path", "/"}, {"proposed", "x.iso"}}, "a.iso"};
  for (const json::value& it : bad_items) {
    SCOPED_TRACE(text(it));
    auto res = server_.post("/api/organize/apply", {{"plan", json::array{it}}});
    EXPECT_EQ(res.status, 500u);
  }
}

// Marks are set in plan order as if every earlier item had already been renamed. a.iso comes
// before "B [ABCD00001].iso", so its wanted name is still taken and it is skipped. "M
// [ABCD00002].iso" moves to N before z.iso wants M, so z.iso is not skipped. q.iso wants the same
// name as p.iso and is marked with clash p.iso.
TEST_F(LibraryRoutes, OrganizeMarksFollowTheRenamesBeforeEachItem) {
  // "a.iso" wants the name that "B [ABCD00001].iso" holds and gives up only after it;
  // "M [ABCD00002].iso" gives its name up before "z.iso" wants it; two files want one name.
  test::write_file(lib() / "a.iso", game_iso("B", "ABCD00001"));
  test::write_file(lib() / "B [ABCD00001].iso", game_iso("C", "ABCD00001"));
  test::write_file(lib() / "M [ABCD00002].iso", game_iso("N", "ABCD00002"));
  test::write_file(lib() / "z.iso", game_iso("M", "ABCD00002"));
  test::write_file(lib() / "p.iso", game_iso("Pair", "ABCD00003"));
  test::write_file(lib() / "q.iso", game_iso("Pair", "ABCD00003"));
  set_library(lib().string());

  auto planned = server_.post("/api/organize/plan", json::object());
  ASSERT_EQ(planned.status, 200u);
  json::array plan = planned.json().at("plan").as_array();
  std::vector<std::string> marks;
  std::vector<std::string> marked;
  for (const auto& item : plan) {
    marks.push_back(std::string(item.at("current").as_string()) + ": " + text(item.at("skip")) +
                    " " + text(item.at("clash")));
    if (!item.at("skip").is_null()) marked.push_back(std::string(item.at("current").as_string()));
  }
  EXPECT_EQ(marks, (std::vector<std::string>{
                       R"(a.iso: "target exists" null)", "B [ABCD00001].iso: null null",
                       "M [ABCD00002].iso: null null", "p.iso: null null",
                       R"(q.iso: "target exists" "p.iso")", "z.iso: null null"}));

  // Applying the whole plan skips exactly the marked items.
  auto applied = server_.post("/api/organize/apply", {{"plan", plan}});
  ASSERT_EQ(applied.status, 200u);
  std::vector<std::string> skipped;
  json::value result = applied.json();
  for (const auto& s : result.at("result").at("skipped").as_array()) {
    skipped.push_back(std::string(s.at("name").as_string()));
  }
  // Apply skips exactly the items the plan marked, in the same order.
  EXPECT_EQ(skipped, marked);
  EXPECT_EQ(names_in(lib()), (std::vector<std::string>{".tessarine-cache.json", "C [ABCD00001].iso",
                                                       "M [ABCD00002].iso", "N [ABCD00002].iso",
                                                       "Pair [ABCD00003].iso", "a.iso", "q.iso"}));
}

// Planning compares against the library and against earlier items in the plan. dump.iso matches
// the library's ABCD12345 file. "z Other" matches other.iso by the id in its name. A different
// name or extension means no skip, but same_game is still set.
TEST_F(LibraryRoutes, IngestMarksSecondDumpsOfOneGame) {
  test::write_file(lib() / "Game [ABCD12345].zso", "in the library");
  test::write_file(src() / "dump.iso", game_iso("Game", "ABCD12345"));
  test::write_file(src() / "other.iso", game_iso("Other", "ABCD22222"));
  test::write_file(src() / "z Other ABCD22222.zso", "again");
  test::write_file(src() / "zz Game ABCD12345.zso", "and again");
  set_library(lib().string());

  auto planned = server_.post("/api/ingest/plan", {{"src", src().string()}});
  ASSERT_EQ(planned.status, 200u);
  std::vector<std::string> marks;
  json::value answer = planned.json();
  for (const auto& item : answer.at("plan").as_array()) {
    marks.push_back(std::string(item.at("current").as_string()) + ": " + text(item.at("skip")) +
                    " " + text(item.at("same_game")));
  }
  // Another extension or another name is no skip, but the same game all the same.
  EXPECT_EQ(marks, (std::vector<std::string>{
                       R"(dump.iso: null "Game [ABCD12345].zso")", "other.iso: null null",
                       R"(z Other ABCD22222.zso: null "other.iso")",
                       R"(zz Game ABCD12345.zso: null "Game [ABCD12345].zso")"}));
  // Ingest planning only reads the library and does not write its cache.
  EXPECT_FALSE(fs::exists(lib() / ".tessarine-cache.json")) << "the library is only listed";
}

// The dump folder is refused whenever it resolves to the library: with a trailing "/", through "."
// and "..", or through a symlink. A parent of the library, or a folder inside it, is accepted,
// because only files directly in the dump folder move.
TEST_F(LibraryRoutes, IngestRefusesTheLibraryAsItsOwnDumpFolder) {
  fs::create_directories(lib() / "inside");
  fs::create_directories(tmp_ / "links");
  fs::create_symlink(lib(), tmp_ / "links/lib");
  test::write_file(lib() / "a.iso", game_iso("A", "ABCD00001"));
  set_library(lib().string());
  const std::string l = lib().string();
  struct Case {
    std::string src;
    unsigned status;
  } cases[] = {
      {l, 400},
      {l + "/", 400},
      {l + "/./inside/..", 400},
      {(tmp_ / "links/lib").string(), 400},
      // Only the files directly in the dump folder move: a library inside it, or a dump
      // folder inside the library, moves nothing onto itself.
      {tmp_.path().string(), 200},
      {(lib() / "inside").string(), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto res = server_.post("/api/ingest/plan", {{"src", c.src}});
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_EQ(res.json().at("error"),
                "The dump folder is the library folder itself. Choose the folder that holds the "
                "fresh dumps, or use Rename the library.");
    }
  }
  // Every refused or allowed plan has left the library's file where it was.
  EXPECT_TRUE(fs::exists(lib() / "a.iso"));
}

// The checks run in order: no source, then no library, then a source that does not exist. The
// library folder is not made before the source is found.
TEST_F(LibraryRoutes, IngestPlanChecks) {
  auto no_src = server_.post("/api/ingest/plan", json::object());
  EXPECT_EQ(no_src.status, 400u);
  EXPECT_EQ(no_src.body, R"({"error": "no source folder"})");

  auto no_lib = server_.post("/api/ingest/plan", {{"src", src().string()}});
  EXPECT_EQ(no_lib.status, 400u);
  EXPECT_EQ(no_lib.body, R"({"error": "set a library folder in Settings first"})");

  set_library((lib() / "deep").string());
  auto missing = server_.post("/api/ingest/plan", {{"src", src().string()}});
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.json().at("error"), json::value("Source folder not found: " + src().string()));
  EXPECT_FALSE(fs::exists(lib()));

  fs::create_directories(src());
  auto empty = server_.post("/api/ingest/plan", {{"src", src().string()}});
  EXPECT_EQ(empty.body, R"({"plan": []})");
  // Once the source exists, planning creates the library folder along with its missing parents,
  // even when the plan is empty.
  EXPECT_TRUE(fs::is_directory(lib() / "deep"));  // planning creates the library folder
}

// readme.txt and the folder named "sub.iso" are not planned, which leaves six items. They come in
// name order: the " [Rev 1]" name sorts first because a space is below ".".
TEST_F(LibraryRoutes, IngestPlansAndMoves) {
  test::write_file(src() / "a.iso", game_iso("Game", "ABCD12345"));
  test::write_file(src() / "b.zso", "ZISO, and no image after it");
  test::write_file(src() / "Done [ABCD12346].cso", "12");
  test::write_file(src() / "Taken.zso", "123");
  test::write_file(src() / "Twin [ABCD12347] [Rev 1].zso", "1234");
  test::write_file(src() / "Twin [ABCD12347].zso", "12345");
  test::write_file(src() / "readme.txt", "");
  fs::create_directories(src() / "sub.iso");
  test::write_file(lib() / "Taken.zso", "old");
  set_library(lib().string());

  auto planned = server_.post("/api/ingest/plan", {{"src", src().string()}});
  ASSERT_EQ(planned.status, 200u);
  json::array plan = planned.json().at("plan").as_array();
  ASSERT_EQ(plan.size(), 6u);
  std::string s = src().string();
  std::string l = lib().string();
  std::uint64_t iso_size = fs::file_size(src() / "a.iso");
  std::uint64_t cso_size = fs::file_size(src() / "b.zso");
  EXPECT_EQ(text(plan[0]), R"({"path": ")" + s +
                               R"(/a.iso", "current": "a.iso", )"
                               R"("proposed": "Game [ABCD12345].iso", "target": ")" +
                               l +
                               R"(/Game [ABCD12345].iso", "title": "Game", "game_id": )"
                               R"("ABCD12345", "size": )" +
                               std::to_string(iso_size) +
                               R"(, "skip": null, "clash": null, "same_game": null})");
  EXPECT_EQ(plan[1].at("current"), "b.zso");
  // b.zso starts like a compressed image but has no image behind it, so its title comes from its
  // name and it has no id.
  EXPECT_EQ(plan[1].at("title"), "b");  // an unreadable image is planned from its name
  EXPECT_EQ(plan[1].at("game_id"), nullptr);
  EXPECT_EQ(plan[2].at("proposed"), "Done [ABCD12346].cso");  // already conventional
  EXPECT_EQ(plan[3].at("proposed"), "Taken.zso");
  EXPECT_EQ(plan[4].at("current"), "Twin [ABCD12347] [Rev 1].zso");
  EXPECT_EQ(plan[4].at("proposed"), "Twin [ABCD12347].zso");
  EXPECT_EQ(plan[5].at("proposed"), "Twin [ABCD12347].zso");
  // The marks foretell the job's skips below, and which earlier dump takes the name.
  std::vector<std::string> marks;
  for (const auto& item : plan) marks.push_back(text(item.at("skip")) + text(item.at("clash")));
  // Taken.zso is marked because the library already holds that name. The two Twin dumps both lose
  // their suffix and want one name, so the second is marked with the first as its clash.
  EXPECT_EQ(marks, (std::vector<std::string>{"nullnull", "nullnull", "nullnull",
                                             R"("target exists"null)", "nullnull",
                                             R"("target exists""Twin [ABCD12347] [Rev 1].zso")"}));

  json::value job = server_.run_job("/api/ingest/apply", {{"plan", plan}});
  EXPECT_EQ(job.at("status"), "done") << text(job);
  EXPECT_EQ(job.at("kind"), "ingest");
  // Skipped items still count toward files_done, and their sizes are part of grand_total: 2, 3, 4
  // and 5 are the sizes of Done, Taken and the two Twins. overall_done therefore reaches the full
  // total.
  EXPECT_EQ(job.at("files_total"), 6);
  EXPECT_EQ(job.at("files_done"), 6);
  std::uint64_t total = iso_size + cso_size + 2 + 3 + 4 + 5;
  EXPECT_EQ(job.at("grand_total"), total);
  EXPECT_EQ(job.at("overall_done"), total);
  EXPECT_EQ(job.at("current_name"), "Twin [ABCD12347].zso");
  EXPECT_EQ(text(job.at("result")),
            R"({"moved": ["Game [ABCD12345].iso", "b.zso", "Done [ABCD12346].cso", )"
            R"("Twin [ABCD12347].zso"]})");
  EXPECT_EQ(text(job.at("log")),
            R"(["a.iso  ->  Game [ABCD12345].iso", "b.zso  ->  b.zso", )"
            R"("Done [ABCD12346].cso  ->  Done [ABCD12346].cso", "skip (exists): Taken.zso", )"
            R"("Twin [ABCD12347] [Rev 1].zso  ->  Twin [ABCD12347].zso", )"
            R"("skip (exists): Twin [ABCD12347].zso"])");
  EXPECT_EQ(names_in(src()), (std::vector<std::string>{"Taken.zso", "Twin [ABCD12347].zso",
                                                       "readme.txt", "sub.iso"}));
  // The skipped file does not overwrite the library's own Taken.zso.
  EXPECT_EQ(test::read_file(lib() / "Taken.zso"), "old");
  // The library's Twin holds the " [Rev 1]" content, "1234", because that dump claimed the name
  // first.
  EXPECT_EQ(test::read_file(lib() / "Twin [ABCD12347].zso"), "1234");
}

TEST_F(LibraryRoutes, IngestEmptyPlanAndFailures) {
  // A body with no plan at all ends as done, with zero counts and an empty moved list.
  json::value empty = server_.run_job("/api/ingest/apply", json::object());
  EXPECT_EQ(empty.at("status"), "done");
  EXPECT_EQ(empty.at("files_total"), 0);
  EXPECT_EQ(empty.at("grand_total"), 0);
  EXPECT_EQ(text(empty.at("result")), R"({"moved": []})");

  test::write_file(src() / "a.zso", "1");
  test::write_file(src() / "b.zso", "22");
  test::write_file(src() / "c.zso", "333");
  // Each item targets a "sub" folder that does not exist yet, and the move must create it.
  auto item = [&](const std::string& name) {
    return json::object{{"path", (src() / name).string()},
                        {"target", (lib() / "sub" / name).string()},
                        {"size", fs::file_size(src() / name)}};
  };
  json::array plan{item("a.zso"), item("b.zso"), item("c.zso")};
  // b.zso is removed after planning, so the move fails on the second item. The error carries the
  // system's "No such file or directory" text, the result is null, and the log ends with "ERROR: "
  // and that text.
  fs::remove(src() / "b.zso");  // deleted after planning
  json::value failed = server_.run_job("/api/ingest/apply", {{"plan", plan}});
  EXPECT_EQ(failed.at("status"), "error");
  std::string message(failed.at("error").as_string());
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  EXPECT_EQ(failed.at("result"), nullptr);
  EXPECT_EQ(failed.at("files_done"), 1);
  EXPECT_EQ(failed.at("log").as_array().back(), json::value("ERROR: " + message));
  EXPECT_TRUE(fs::exists(lib() / "sub" / "a.zso"));  // moved before the failure
  EXPECT_TRUE(fs::exists(src() / "c.zso"));          // not handled after it

  // An item with a path but no target also ends the job in error, and its source stays where it
  // was.
  json::value no_target =
      server_.run_job("/api/ingest/apply", {{"plan", {{{"path", (src() / "c.zso").string()}}}}});
  EXPECT_EQ(no_target.at("status"), "error");
  EXPECT_TRUE(fs::exists(src() / "c.zso"));
}

TEST_F(LibraryRoutes, IngestAcrossVolumes) {
  // The library lives on a 1 MiB tmpfs, so moving onto it crosses file systems and the 3 MiB dump
  // cannot fit. The test is skipped when the mount cannot be made.
  test::TmpfsMount mount(tmp_ / "small", "1m");
  if (!mount.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  fs::path small_lib = tmp_ / "small" / "lib";
  set_library(small_lib.string());

  std::string data = game_iso("Across", "ABCD12345");
  fs::path fits = test::write_file(src() / "fits.iso", data);
  ::chmod(fits.c_str(), 0604);
  test::set_mtime(fits, 1400000000);
  test::write_file(src() / "huge.zso", std::string(3 * 1024 * 1024, 'h'));

  auto planned = server_.post("/api/ingest/plan", {{"src", src().string()}});
  ASSERT_EQ(planned.status, 200u);
  json::value job = server_.run_job("/api/ingest/apply", {{"plan", planned.json().at("plan")}});
  // The large dump fails the job after the first move has finished.
  EXPECT_EQ(job.at("status"), "error") << text(job);
  EXPECT_EQ(job.at("files_done"), 1);

  fs::path moved = small_lib / "Across [ABCD12345].iso";
  EXPECT_FALSE(fs::exists(fits));
  EXPECT_TRUE(test::read_file(moved) == data);
  struct stat st;
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtime, 1400000000);

  // The copy that did not fit leaves the source whole and nothing in the library.
  EXPECT_EQ(fs::file_size(src() / "huge.zso"), 3u * 1024 * 1024);
  EXPECT_EQ(names_in(small_lib), (std::vector<std::string>{"Across [ABCD12345].iso"}));
}

}  // namespace
}  // namespace tess::server
