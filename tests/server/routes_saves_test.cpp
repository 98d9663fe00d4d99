// Game saves through the HTTP API: the card's saves with their icons, backups and restores as
// jobs that the client polls, the store's listing and deletion, and the requests refused.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "psp/writers.hpp"
#include "support/save_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Save folder name used throughout these tests; the listings report its first nine characters as
// game_id.
constexpr const char* RR = "ULUS10041DATA00";

// Returns member names in stored order. boost::json::object keeps insertion order, so this checks
// the order the server writes members in. It throws if v is not an object.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// Each test gets its own temporary folder, holding the card, and its own server. work_ is declared
// before server_, so it is built first and destroyed last.
class SavesRoutes : public ::testing::Test {
 protected:
  fs::path card() const { return work_ / "card"; }
  fs::path on_card(const std::string& folder) const { return card() / "PSP/SAVEDATA" / folder; }
  // Percent-encodes every character outside the unreserved set, slashes included, so the card path
  // travels as one query value.
  std::string card_query() const {
    return boost::urls::encode(card().string(), boost::urls::unreserved_chars);
  }
  // Fetches the card listing and returns its "saves" array; a non-200 answer fails the test and
  // prints the body.
  json::array card_saves() const {
    auto res = server_.get("/api/card/saves?card=" + card_query());
    EXPECT_EQ(res.status, 200u) << res.body;
    return res.json().at("saves").as_array();
  }
  // Returns the whole store listing, which holds the store's folder under "store" and the saved
  // games under "saves".
  json::value store() const {
    auto res = server_.get("/api/saves");
    EXPECT_EQ(res.status, 200u) << res.body;
    return res.json();
  }
  // The body of an icon URL, which must be served as a PNG.
  std::string icon(const json::value& url) const {
    // The icon URL is requested exactly as the server gave it, including its own query string.
    auto res = server_.get(std::string(url.as_string()));
    EXPECT_EQ(res.status, 200u) << url;
    EXPECT_EQ(res.header("content-type"), "image/png");
    EXPECT_EQ(res.header("cache-control"), "no-store");
    return res.body;
  }

  test::TempDir work_;
  test::TestServer server_;
};

TEST_F(SavesRoutes, TheCardsSavesComeWithTheirIcons) {
  // One save with a title and two detail lines, and one bare folder holding a single five-byte
  // file.
  test::make_save(on_card(RR), {.title = "Ridge Racer", .save_title = "Career", .detail = "Lap 3"});
  test::write_file(on_card("HOMEBREW") / "GAME.DAT", "12345");

  json::array saves = card_saves();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(keys_of(saves[0]), (std::vector<std::string>{"folder", "game_id", "title", "detail",
                                                         "size", "modified", "icon", "backup"}));
  EXPECT_EQ(saves[0].at("folder"), RR);
  EXPECT_EQ(saves[0].at("game_id"), "ULUS10041");
  EXPECT_EQ(saves[0].at("title"), "Ridge Racer");
  // save_title and detail are joined with a newline into one detail string.
  EXPECT_EQ(saves[0].at("detail"), "Career\nLap 3");
  EXPECT_TRUE(saves[0].at("backup").is_null());
  EXPECT_EQ(icon(saves[0].at("icon")), test::icon_bytes("Ridge Racer"));
  EXPECT_EQ(saves[1].at("folder"), "HOMEBREW");
  // A folder without the save's metadata has null title and icon. Its size counts the bytes of its
  // one five-byte file.
  EXPECT_TRUE(saves[1].at("title").is_null());
  EXPECT_TRUE(saves[1].at("icon").is_null());
  EXPECT_EQ(saves[1].at("size"), 5);

  // A missing card parameter and a card path that does not exist both give 400; the error shows
  // the decoded path.
  EXPECT_EQ(server_.get("/api/card/saves").status, 400u);
  auto missing = server_.get("/api/card/saves?card=%2Fno%2Fsuch%2Fcard");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.json().at("error"), "Card path not found: /no/such/card");
  // A folder without an icon gives 404, and a folder of ".." gets the same 404.
  EXPECT_EQ(server_.get("/api/saves/icon?card=" + card_query() + "&folder=HOMEBREW").status, 404u);
  EXPECT_EQ(server_.get("/api/saves/icon?card=" + card_query() + "&folder=..").status, 404u);
}

TEST_F(SavesRoutes, BackupListRestoreAndDelete) {
  test::make_save(on_card(RR), {.data = "first"});
  // A digest of the save folder's content, used later to show that a restore brought back exactly
  // these bytes.
  const std::string first = test::content_digest(on_card(RR));

  // The returned job record holds status, kind, counters, log lines and result. One save gives one
  // stored snapshot, and its id is read from the result.
  json::value job = server_.run_job("/api/saves/backup", {{"card", card().string()}});
  ASSERT_EQ(job.at("status"), "done") << json::serialize(job);
  EXPECT_EQ(job.at("kind"), "saves backup");
  const json::value& result = job.at("result");
  EXPECT_EQ(result.at("stored"), 1);
  const std::string id(result.at("saves").at(0).at("snapshot").as_string());
  EXPECT_EQ(job.at("files_done"), 1);
  EXPECT_EQ(job.at("files_total"), 1);
  EXPECT_EQ(job.at("overall_done"), job.at("grand_total"));
  EXPECT_EQ(job.at("log").at(0), json::value(std::string(RR) + ": saved as " + id));

  // Backing up the unchanged content again, this time naming the folder, stores nothing new and
  // logs the earlier snapshot's id.
  job = server_.run_job("/api/saves/backup",
                        {{"card", card().string()}, {"folders", json::array{RR}}});
  EXPECT_EQ(job.at("result").at("unchanged"), 1);
  EXPECT_EQ(job.at("log").at(0), json::value(std::string(RR) + ": unchanged (as " + id + ")"));

  json::value listed = store();
  // The store lives in a Saves folder under the server's home, and each snapshot records the card
  // path it came from.
  EXPECT_EQ(listed.at("store"), json::value((server_.home() / "Saves").string()));
  const json::value& entry = listed.at("saves").at(0);
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"folder", "game_id", "title", "detail",
                                                      "icon", "snapshots"}));
  EXPECT_EQ(keys_of(entry.at("snapshots").at(0)),
            (std::vector<std::string>{"id", "taken", "size", "source"}));
  EXPECT_EQ(entry.at("snapshots").at(0).at("source"), json::value(card().string()));
  EXPECT_EQ(icon(entry.at("icon")), test::icon_bytes("Ridge Racer"));
  // After the backup, the card listing links the save to its snapshot, with "newer" set to "same"
  // because the content is identical.
  EXPECT_EQ(card_saves().at(0).at("backup"), (json::object{{"snapshot", id}, {"newer", "same"}}));

  // Restore over a save that moved on: the card gets the snapshot back, the store keeps what
  // the card had, and the game (on neither the card nor in the library) is warned of.
  test::make_save(on_card(RR), {.data = "second"});
  const std::string second = test::content_digest(on_card(RR));
  job = server_.run_job("/api/saves/restore",
                        {{"card", card().string()},
                         {"items", json::array{json::object{{"folder", RR}, {"snapshot", id}}}}});
  ASSERT_EQ(job.at("status"), "done") << json::serialize(job);
  EXPECT_EQ(job.at("kind"), "saves restore");
  EXPECT_EQ(test::content_digest(on_card(RR)), first);
  const json::value& restored = job.at("result").at("restored").at(0);
  const std::string kept(restored.at("kept").as_string());
  // The card's displaced content is kept as a new snapshot named by "kept", so the store now holds
  // two snapshots for this save.
  EXPECT_EQ(test::content_digest(server_.home() / "Saves" / RR / kept), second);
  EXPECT_EQ(job.at("result").at("warnings"),
            (json::array{"Ridge Racer (ULUS10041DATA00): its game (ULUS10041) is neither on the "
                         "card nor in the library."}));
  EXPECT_EQ(store().at("saves").at(0).at("snapshots").as_array().size(), 2u);

  auto del = [&](const std::string& snapshot) {
    auto res = server_.post("/api/saves/delete", {{"folder", RR}, {"snapshot", snapshot}});
    EXPECT_EQ(res.status, 200u) << res.body;
    return res.json().at("ok");
  };
  // Deleting the same id twice gives true, then false, both with status 200; a path-like id is
  // simply false.
  EXPECT_EQ(del(id), true);
  EXPECT_EQ(del(id), false);
  EXPECT_EQ(del("../x"), false);
  EXPECT_EQ(store().at("saves").at(0).at("snapshots").at(0).at("id"), json::value(kept));
  EXPECT_EQ(del(kept), true);
  EXPECT_TRUE(store().at("saves").as_array().empty());
  // Removing the last snapshot also removes the save's folder from the store, and the listing
  // becomes empty.
  EXPECT_FALSE(fs::exists(server_.home() / "Saves" / RR));
}

TEST_F(SavesRoutes, RequestsThatCannotBeDoneAreRefused) {
  test::make_save(on_card(RR));
  const std::string c = card().string();
  // Each case pairs a route and body with the status and the exact error text the server must
  // answer.
  const struct {
    const char* route;
    json::value body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"/api/saves/backup", json::object{}, 400, "no card selected"},
      {"/api/saves/backup", {{"card", "/no/such/card"}}, 400, "Card path not found: /no/such/card"},
      {"/api/saves/backup", {{"card", c}, {"folders", "all"}}, 400, "folders is not a list"},
      {"/api/saves/backup",
       {{"card", c}, {"folders", json::array{"../x"}}},
       400,
       "Not a save folder: \"../x\""},
      {"/api/saves/restore", {{"card", c}}, 400, "no saves selected"},
      {"/api/saves/restore",
       {{"card", c}, {"items", json::array{json::object{{"folder", RR}}}}},
       400,
       "Not a backup: {\"folder\":\"ULUS10041DATA00\"}"},
  };
  for (const auto& t : cases) {
    auto res = server_.post(t.route, t.body);
    EXPECT_EQ(res.status, t.status) << t.route << " " << json::serialize(t.body);
    EXPECT_EQ(res.json().at("error"), t.error) << json::serialize(t.body);
  }

  // A snapshot that is not there is found out by the job, before the card is touched.
  const auto before = test::content_digest(on_card(RR));
  json::value job = server_.run_job(
      "/api/saves/restore",
      {{"card", c},
       {"items", json::array{json::object{{"folder", RR}, {"snapshot", "20250101-000000"}}}}});
  // The job ends in error with the folder and snapshot named, and the card's content digest is
  // unchanged.
  EXPECT_EQ(job.at("status"), "error");
  EXPECT_EQ(job.at("error"), "Backup not found: ULUS10041DATA00/20250101-000000");
  EXPECT_EQ(test::content_digest(on_card(RR)), before);

  // A snapshot of a save that a job is writing is not deleted.
  json::value backed = server_.run_job("/api/saves/backup", {{"card", c}});
  const std::string id(backed.at("result").at("saves").at(0).at("snapshot").as_string());
  {
    // Holding the writer claim on the save's store folder, as a job would, makes the delete answer
    // 409. The claim is released at the closing brace.
    psp::writers::Claim held = psp::writers::claim(server_.home() / "Saves" / RR);
    auto res = server_.post("/api/saves/delete", {{"folder", RR}, {"snapshot", id}});
    EXPECT_EQ(res.status, 409u);
    EXPECT_EQ(res.json().at("error"),
              json::value(std::string(RR) + " is being written by another job"));
  }
  // The refused delete left the snapshot in place.
  EXPECT_TRUE(fs::exists(server_.home() / "Saves" / RR / id));
}

}  // namespace
}  // namespace tess::server
