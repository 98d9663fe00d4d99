// The card area's routes through a real server: layout, volumes, eject and the choosers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TempDir;
using test::TestServer;

TEST(PrepRoute, LaysOutTheCardAndReportsBothLists) {
  TestServer server;
  TempDir card;
  fs::create_directories(card / "ISO");
  auto r = server.post("/api/prep", {{"card", card.path().string()}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"result": {"created": ["PSP/GAME", "PSP/GAME150",
      "PSP/SAVEDATA", "PSP/SYSTEM", "PSP/COMMON", "PSP/CHEATS", "PSP/THEME", "SEPLUGINS"],
      "existed": ["ISO"]}})"));
  // Members in the order the client reads them.
  EXPECT_LT(r.body.find("\"created\""), r.body.find("\"existed\""));
}

TEST(PrepRoute, RefusesAMissingCardWithoutTouchingAnything) {
  TestServer server;
  for (const char* body :
       {R"({})", R"({"card": null})", R"({"card": ""})", R"({"card": 0})", R"({"card": []})"}) {
    SCOPED_TRACE(body);
    auto r = server.post("/api/prep", json::parse(body));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), json::parse(R"({"error": "no card selected"})"));
  }
}

TEST(PrepRoute, CardThatDoesNotExistIs400WithThePathAsSent) {
  TestServer server;
  TempDir dir;
  std::string card = (dir / "gone/../gone").string();
  auto r = server.post("/api/prep", {{"card", card}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), (json::value{{"error", "Card path not found: " + card}}));
}

TEST(PrepRoute, FileInTheWayIs500AndCreatesNothing) {
  TestServer server;
  TempDir card;
  test::write_file(card / "ISO", "");
  auto r = server.post("/api/prep", {{"card", card.path().string()}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json(), (json::value{{"error", "File exists: '" + (card / "ISO").string() + "'"}}));
  EXPECT_FALSE(fs::exists(card / "PSP"));
}

}  // namespace
}  // namespace tess::server
