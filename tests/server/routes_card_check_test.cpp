/*
 * Drives the card-check route through a test server and checks four things. Bad requests are
 * refused before anything touches the card. A speed check on a small tmpfs card reaches an "ok"
 * verdict. Cancelling mid-write leaves the card as it was and releases it. A check and writing
 * jobs shut each other out through the psp::writers claims and holds. Tests that need a mounted
 * card skip unless a tmpfs can be mounted. The watch hook is global, so WatchChecks must clear it
 * before the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "psp/card_check.hpp"
#include "psp/writers.hpp"
#include "server/runner_card_check.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TempDir;
using test::TestServer;

// Every case must answer 400 with its exact body. The last line proves no check folder was made,
// so validation ends before any job or file exists.
TEST(CardCheckRoute, RefusesBeforeAnyJob) {
  TestServer server;
  TempDir dir;
  test::write_file(dir / "file", "not a card");
  const std::string card = dir.path().string();
  // The raw string keeps the backslashes, matching the escaped quotes the server writes inside its
  // JSON text.
  const std::string bad_mode = R"({"error": "The check's mode must be \"full\" or \"speed\""})";
  struct Case {
    const char* name;
    json::value body;
    std::string answer;
  };
  const Case cases[] = {
      {"no card", json::object{{"mode", "full"}}, R"({"error": "no card selected"})"},
      {"card not a text", json::object{{"card", 7}, {"mode", "full"}},
       R"({"error": "no card selected"})"},
      {"missing card", json::object{{"card", (dir / "gone").string()}, {"mode", "full"}},
       R"({"error": "Card path not found: )" + (dir / "gone").string() + R"("})"},
      {"card is a file", json::object{{"card", (dir / "file").string()}, {"mode", "speed"}},
       R"({"error": "Card path not found: )" + (dir / "file").string() + R"("})"},
      {"no mode", json::object{{"card", card}}, bad_mode},
      {"unknown mode", json::object{{"card", card}, {"mode", "quick"}}, bad_mode},
      {"mode not a text", json::object{{"card", card}, {"mode", 1}}, bad_mode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = server.post("/api/card/check", c.body);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.body, c.answer);
  }
  EXPECT_FALSE(fs::exists(dir / psp::card_check::CHECK_DIR));
}

TEST(CardCheckRoute, CheckRunsToItsVerdict) {
  TempDir dir;
  const fs::path card = dir / "CARD";
  // The 24m size keeps a speed check short.
  test::TmpfsMount mount(card, "24m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  test::write_file(card / "PSP" / "GAME" / "readme.txt", "kept");
  TestServer server;

  json::value rec =
      server.run_job("/api/card/check", json::object{{"card", card.string()}, {"mode", "speed"}});
  ASSERT_EQ(rec.at("status"), "done") << json::serialize(rec);
  EXPECT_EQ(rec.at("kind"), "card check");
  EXPECT_EQ(rec.at("phase"), "Reading");
  EXPECT_EQ(rec.at("current_name").as_string(), card.string());
  EXPECT_EQ(rec.at("current_pct"), 100.0);
  const json::object& result = rec.at("result").as_object();
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so this also fixes the field order of the result, not
  // just its contents.
  for (const auto& m : result) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes_tested", "bytes_ok", "first_bad", "sectors_bad",
                                            "sectors_changed", "sectors_overwritten", "write_speed",
                                            "read_speed", "verdict", "message"}));
  EXPECT_EQ(result.at("verdict"), "ok");
  EXPECT_TRUE(result.at("first_bad").is_null());
  // On a sound card every tested byte reads back ok, and the job's totals equal the bytes tested.
  EXPECT_EQ(result.at("bytes_ok"), result.at("bytes_tested"));
  EXPECT_EQ(rec.at("grand_total"), result.at("bytes_tested"));
  EXPECT_EQ(rec.at("overall_done"), result.at("bytes_tested"));
  const json::array& log = rec.at("log").as_array();
  // Two log lines: one write report beginning "wrote at ", then the final message repeated.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].as_string().starts_with("wrote at ")) << log[0];
  EXPECT_EQ(log[1], result.at("message"));
  // After the verdict the check folder is gone and the existing game file is untouched.
  EXPECT_FALSE(fs::exists(card / psp::card_check::CHECK_DIR));
  EXPECT_EQ(test::read_file(card / "PSP" / "GAME" / "readme.txt"), "kept");
}

// Sets the seam that every new check job gets as its watch, and clears it at the end.
struct WatchChecks {
  // Copying is deleted so that only one object ever clears the hook.
  explicit WatchChecks(std::function<void(Job&)> watch) { card_check_watch = std::move(watch); }
  ~WatchChecks() { card_check_watch = nullptr; }
  WatchChecks(const WatchChecks&) = delete;
  WatchChecks& operator=(const WatchChecks&) = delete;
};

TEST(CardCheckRoute, CancelWhileWritingLeavesNothingAndFreesTheCard) {
  TempDir dir;
  const fs::path card = dir / "CARD";
  test::TmpfsMount mount(card, "48m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  test::write_file(card / "PSP" / "GAME" / "readme.txt", "kept");
  test::write_file(card / "ISO" / "game.iso", std::string(300000, 'g'));
  TestServer server;

  // The check pauses on its runner thread once its first chunk is written, until the stop
  // asked through the route reaches its token.
  std::promise<void> writing;
  std::atomic<bool> seen{false};
  WatchChecks watch([&](Job& j) {
    JobFields f = j.snapshot();
    // The hook fires only once the Writing phase has some bytes done. seen.exchange(true) lets
    // only the first such call through, since a second set_value would throw std::future_error.
    if (f.phase != "Writing" || f.overall_done == 0 || seen.exchange(true)) return;
    writing.set_value();
    // Blocks the runner thread until a stop is requested. The job is held mid-write while the test
    // checks the folder and the transfer refusal.
    test::eventually([&] { return j.stop_token().stop_requested(); });
  });

  auto res =
      server.post("/api/card/check", json::object{{"card", card.string()}, {"mode", "full"}});
  ASSERT_EQ(res.status, 200u) << res.body;
  const std::string id(res.json().at("job_id").as_string());
  // Bounds the wait, so a hook that never fires fails the test instead of hanging it.
  ASSERT_EQ(writing.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(fs::exists(card / psp::card_check::CHECK_DIR));

  // While the check runs, the card is refused to writers.
  auto refused = server.post(
      "/api/transfer", json::object{{"card", card.string()}, {"paths", json::array{"x.iso"}}});
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, R"({"error": "This card is being checked"})");

  auto cancel = server.post("/api/job/" + id + "/cancel", json::object{});
  EXPECT_EQ(cancel.status, 200u) << cancel.body;
  json::value rec = server.wait_job(id);
  EXPECT_EQ(rec.at("status"), "cancelled") << json::serialize(rec);
  // The phase is still "Writing", showing the cancel landed during the write.
  EXPECT_EQ(rec.at("phase"), "Writing");
  EXPECT_FALSE(fs::exists(card / psp::card_check::CHECK_DIR));
  EXPECT_EQ(test::read_file(card / "PSP" / "GAME" / "readme.txt"), "kept");
  EXPECT_EQ(test::read_file(card / "ISO" / "game.iso"), std::string(300000, 'g'));
  // Cancelling removes the check folder, keeps both earlier files byte for byte, and releases the
  // card for writers.
  EXPECT_FALSE(psp::writers::being_checked(card));
}

TEST(CardCheckRoute, RefusesACardAnotherJobWritesTo) {
  TempDir dir;
  const fs::path card = dir / "CARD";
  test::TmpfsMount mount(card, "4m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  fs::create_directories(card / "ISO");
  TestServer server;
  {
    // Each claim or hold lives only in its own block, so the two cases do not see each other.
    psp::writers::Claim writing = psp::writers::claim(card / "ISO" / "game.iso");
    auto res =
        server.post("/api/card/check", json::object{{"card", card.string()}, {"mode", "speed"}});
    EXPECT_EQ(res.status, 409u);
    // The error names the card by its folder name, "CARD".
    EXPECT_EQ(res.body, R"({"error": "CARD is being written by another job"})");
  }
  {
    psp::writers::CheckHold checking = psp::writers::hold_for_check(card);
    auto res =
        server.post("/api/card/check", json::object{{"card", card.string()}, {"mode", "speed"}});
    EXPECT_EQ(res.status, 409u);
    EXPECT_EQ(res.body, R"({"error": "This card is being checked"})");
  }
  EXPECT_FALSE(fs::exists(card / psp::card_check::CHECK_DIR));
}

TEST(CardCheckRoute, WritingRoutesRefuseACardBeingChecked) {
  TempDir dir;
  const fs::path card = dir / "CARD";
  fs::create_directories(card);
  TestServer server;
  // The hold lasts for every case below.
  psp::writers::CheckHold checking = psp::writers::hold_for_check(card);
  struct Case {
    const char* route;
    json::object body;
  };
  // This path leads back to the card through "..". Its refusal shows the route relates it to the
  // held card rather than comparing text.
  const std::string inside = (card / "PSP" / "..").string();
  const Case cases[] = {
      {"/api/transfer", {{"card", card.string()}, {"paths", json::array{"game.iso"}}}},
      {"/api/transfer", {{"card", inside}, {"paths", json::array{"game.iso"}}}},
      {"/api/recipes/run", {{"card", card.string()}, {"id", "any"}}},
      {"/api/clone/apply", {{"card", card.string()}, {"slug", "golden-card"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + json::serialize(c.body));
    auto res = server.post(c.route, c.body);
    EXPECT_EQ(res.status, 409u);
    EXPECT_EQ(res.body, R"({"error": "This card is being checked"})");
  }
}

}  // namespace
}  // namespace tess::server
