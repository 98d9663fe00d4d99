#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "psp/card_check.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TempDir;
using test::TestServer;

TEST(CardCheckRoute, RefusesBeforeAnyJob) {
  TestServer server;
  TempDir dir;
  test::write_file(dir / "file", "not a card");
  const std::string card = dir.path().string();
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
  for (const auto& m : result) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes_tested", "bytes_ok", "first_bad", "sectors_bad",
                                            "sectors_changed", "sectors_overwritten", "write_speed",
                                            "read_speed", "verdict", "message"}));
  EXPECT_EQ(result.at("verdict"), "ok");
  EXPECT_TRUE(result.at("first_bad").is_null());
  EXPECT_EQ(result.at("bytes_ok"), result.at("bytes_tested"));
  EXPECT_EQ(rec.at("grand_total"), result.at("bytes_tested"));
  EXPECT_EQ(rec.at("overall_done"), result.at("bytes_tested"));
  const json::array& log = rec.at("log").as_array();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].as_string().starts_with("wrote at ")) << log[0];
  EXPECT_EQ(log[1], result.at("message"));
  EXPECT_FALSE(fs::exists(card / psp::card_check::CHECK_DIR));
  EXPECT_EQ(test::read_file(card / "PSP" / "GAME" / "readme.txt"), "kept");
}

}  // namespace
}  // namespace tess::server
