/*
 * Tests the provisioning endpoint through a running test server. Each test points the "cfw_dir"
 * setting at a temporary master folder, posts a card path to /api/provision, and checks the HTTP
 * answer or the finished job record together with the files left on disk. Request checks answer
 * 400 before any job starts, and the card is checked before the master folder. A started job
 * copies every file of the master folder, hidden ones included, to the same relative paths under
 * the card path, or ends with status "error" and the failure message.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>

#include "psp/transfer.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_file;
using test::TempDir;
using test::TestServer;
using test::write_file;

// Saves the master folder in the server's settings. The ASSERT inside this void helper ends only
// the helper, so the calling test still goes on to its own checks.
void set_cfw_dir(const TestServer& server, std::string_view cfw_dir) {
  ASSERT_EQ(server.post("/api/config", json::object{{"cfw_dir", cfw_dir}}).status, 200u);
}

TEST(Provision, RefusesBeforeAnyJob) {
  TestServer server;
  TempDir dir;
  write_file(dir / "file", "not a folder");
  fs::create_directories(dir / "cfw");
  // Both answers are compared with the raw body text, so the server's exact JSON spelling,
  // including the space after the colon, has to match.
  const std::string no_card = R"({"error": "no card selected"})";
  const std::string no_cfw = R"({"error": "Set a valid CFW master folder in Settings first."})";
  struct Case {
    const char* name;
    std::string cfw_dir;
    json::value body;
    std::string answer;
  };
  // The card must be a non-empty string: a missing key, null, "" and a number are all refused
  // alike. The "card checked first" case has neither card nor master folder and still gets
  // no_card, which fixes the order of the two checks. The master folder is refused when unset,
  // missing, or a regular file.
  const Case cases[] = {
      {"no card key", (dir / "cfw").string(), json::object{}, no_card},
      {"null card", (dir / "cfw").string(), json::object{{"card", nullptr}}, no_card},
      {"empty card", (dir / "cfw").string(), json::object{{"card", ""}}, no_card},
      {"card not a text", (dir / "cfw").string(), json::object{{"card", 7}}, no_card},
      {"card checked first", "", json::object{{"card", ""}}, no_card},
      {"no master folder set", "", json::object{{"card", "/Volumes/CARD"}}, no_cfw},
      {"master folder missing", (dir / "gone").string(), json::object{{"card", "/Volumes/X"}},
       no_cfw},
      {"master folder is a file", (dir / "file").string(), json::object{{"card", "/Volumes/X"}},
       no_cfw},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives across all cases, so each case sets its own folder to replace the one left
    // by the case before.
    set_cfw_dir(server, c.cfw_dir);
    auto res = server.post("/api/provision", c.body);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, c.answer);
  }
}

TEST(Provision, MergesTheMasterFolderOntoANewCardPath) {
  TestServer server;
  TempDir dir;
  const fs::path cfw = dir / "cfw";
  // One byte more than psp::transfer::CHUNK, so this file spans more than one chunk of that size.
  const std::string eboot(psp::transfer::CHUNK + 1, 'e');
  write_file(cfw / "PSP" / "GAME" / "CFW" / "EBOOT.PBP", eboot);
  write_file(cfw / "SEPLUGINS" / "vsh.txt", "ms0:/seplugins/menu.prx 1\n");
  // Finder metadata files are not skipped: both appear in the copied list and on the card.
  write_file(cfw / ".DS_Store", "finder");
  write_file(cfw / "SEPLUGINS" / "._vsh.txt", "apple double");
  set_cfw_dir(server, cfw.string());
  // The card folder and its parents are created by the job itself.
  const fs::path card = dir / "Volumes" / "NEW CARD";  // does not exist yet

  json::value rec = server.run_job("/api/provision", json::object{{"card", card.string()}});
  ASSERT_EQ(rec.at("status"), "done") << json::serialize(rec);
  EXPECT_EQ(rec.at("kind"), "provision");
  EXPECT_EQ(rec.at("current_name"), "CFW payload");
  // The vsh.txt line is 26 bytes, "finder" is 6 and "apple double" is 12. Added to the eboot size,
  // that gives CHUNK + 45 bytes in all.
  const std::uint64_t bytes = eboot.size() + 26 + 6 + 12;
  EXPECT_EQ(rec.at("grand_total"), bytes);
  EXPECT_EQ(rec.at("overall_done"), bytes);
  EXPECT_EQ(rec.at("current_pct"), 100.0);
  // Provisioning reports its progress only in bytes. The file counters stay 0 and no phase text is
  // set.
  EXPECT_EQ(rec.at("files_total"), 0);
  EXPECT_EQ(rec.at("files_done"), 0);
  EXPECT_EQ(rec.at("phase"), "");
  EXPECT_EQ(rec.at("log"), (json::array{"provisioned 4 files"}));

  const json::object& result = rec.at("result").as_object();
  std::vector<std::string> keys;
  for (const auto& m : result) keys.emplace_back(m.key());
  // The result's keys must appear in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"copied", "count", "bytes"}));
  // A set is used because the test does not fix the order in which files are copied.
  std::set<std::string> copied;
  for (const auto& p : result.at("copied").as_array()) copied.emplace(p.as_string());
  const std::set<std::string> expected = {"PSP/GAME/CFW/EBOOT.PBP", "SEPLUGINS/vsh.txt",
                                          ".DS_Store", "SEPLUGINS/._vsh.txt"};
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(result.at("count"), 4);
  EXPECT_EQ(result.at("bytes"), bytes);
  // Each copy must match its source byte for byte.
  for (const auto& rel : expected) EXPECT_EQ(read_file(card / rel), read_file(cfw / rel)) << rel;
}

TEST(Provision, MasterFolderWithoutBytes) {
  TestServer server;
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "hollow" / "PSP" / "GAME");
  write_file(dir / "blank" / "a.txt", "");
  write_file(dir / "blank" / "SEPLUGINS" / "b.txt", "");
  struct Case {
    const char* folder;
    std::uint64_t count;
  };
  // "hollow" holds only folders and counts 0 files. "blank" holds two empty files, one in a
  // subfolder, so it counts 2 files with 0 bytes.
  for (const Case& c : {Case{"empty", 0}, Case{"hollow", 0}, Case{"blank", 2}}) {
    SCOPED_TRACE(c.folder);
    set_cfw_dir(server, (dir / c.folder).string());
    const fs::path card = dir / (std::string("card-") + c.folder);
    json::value rec = server.run_job("/api/provision", json::object{{"card", card.string()}});
    ASSERT_EQ(rec.at("status"), "done") << json::serialize(rec);
    EXPECT_EQ(rec.at("result").at("count"), c.count);
    EXPECT_EQ(rec.at("result").at("bytes"), 0);
    EXPECT_EQ(rec.at("log"), (json::array{"provisioned " + std::to_string(c.count) + " files"}));
    EXPECT_EQ(rec.at("grand_total"), 0);
    EXPECT_EQ(rec.at("overall_done"), 0);
    // With a total of 0 bytes, the percentage stays 0 rather than 100.
    EXPECT_EQ(rec.at("current_pct"), 0.0);
    if (c.count == 0) {
      EXPECT_EQ(rec.at("result"),
                (json::object{{"copied", json::array{}}, {"count", 0}, {"bytes", 0}}));
      // When no file is copied, the card path is not created, even though "hollow" has folders of
      // its own.
      EXPECT_FALSE(fs::exists(card));
    } else {
      // An empty file still gets its parent folder made on the card.
      EXPECT_EQ(read_file(card / "SEPLUGINS" / "b.txt"), "");
    }
  }
}

TEST(Provision, FailureEndsTheJobWithTheMessage) {
  TestServer server;
  TempDir dir;
  write_file(dir / "cfw" / "PSP" / "x.prx", "x");
  set_cfw_dir(server, (dir / "cfw").string());
  // A regular file sits where the card folder should be, so creating folders under it fails with
  // the system's "Not a directory" text.
  write_file(dir / "card", "a file where the card should be");
  json::value rec =
      server.run_job("/api/provision", json::object{{"card", (dir / "card").string()}});
  EXPECT_EQ(rec.at("status"), "error");
  const std::string msg(rec.at("error").as_string());
  EXPECT_NE(msg.find("Not a directory"), std::string::npos) << msg;
  // The log holds only the failure, prefixed "ERROR: ". The result is null, and the file in the
  // card's place is left as it was.
  EXPECT_EQ(rec.at("log"), (json::array{"ERROR: " + msg}));
  EXPECT_TRUE(rec.at("result").is_null());
  EXPECT_EQ(read_file(dir / "card"), "a file where the card should be");
}

}  // namespace
}  // namespace tess::server
