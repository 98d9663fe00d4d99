// The card area's routes through a real server: layout, volumes, eject and the choosers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "support/fake_desktop_host.hpp"
#include "support/fake_tools.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TempDir;
using test::TestServer;

// Only ISO exists beforehand, so it is the sole "existed" entry and every other folder is
// "created"; the array comparison also fixes the order of the created folders.
TEST(PrepRoute, LaysOutTheCardAndReportsBothLists) {
  TestServer server;
  TempDir card;
  fs::create_directories(card / "ISO");
  auto r = server.post("/api/prep", {{"card", card.path().string()}});
  // ASSERT stops the test here, so the JSON checks below never run against an error body.
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"result": {"created": ["PSP/GAME", "PSP/GAME150",
      "PSP/SAVEDATA", "PSP/SYSTEM", "PSP/COMMON", "PSP/CHEATS", "PSP/THEME", "SEPLUGINS"],
      "existed": ["ISO"]}})"));
  // Members in the order the client reads them.
  EXPECT_LT(r.body.find("\"created\""), r.body.find("\"existed\""));
}

TEST(PrepRoute, RefusesAMissingCardWithoutTouchingAnything) {
  TestServer server;
  // Missing, null and empty card values, as well as number and array values, all get the same 400
  // message.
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
  // The "gone/../gone" form is kept as it is, so the expected error proves the path is echoed
  // exactly as sent, not in a normalized form.
  std::string card = (dir / "gone/../gone").string();
  auto r = server.post("/api/prep", {{"card", card}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), (json::value{{"error", "Card path not found: " + card}}));
}

TEST(PrepRoute, FileInTheWayIs500AndCreatesNothing) {
  TestServer server;
  TempDir card;
  // A plain file named ISO stands where a folder must go, so making that folder fails.
  test::write_file(card / "ISO", "");
  auto r = server.post("/api/prep", {{"card", card.path().string()}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.json(), (json::value{{"error", "File exists: '" + (card / "ISO").string() + "'"}}));
  // No PSP folder afterwards shows that the clash stops the layout before the PSP tree is made.
  EXPECT_FALSE(fs::exists(card / "PSP"));
}

TEST(VolumesRoute, NoMountFolderGivesAnEmptyList) {
  // With no /Volumes folder the route has nothing to list. Where one exists, real mounts would
  // make the answer unpredictable.
  if (fs::exists("/Volumes")) GTEST_SKIP() << "this host mounts volumes under /Volumes";
  test::MacHostInUse mac;
  TestServer server;
  auto r = server.get("/api/volumes");
  EXPECT_EQ(r.status, 200u);
  // The raw body is compared, so the spacing of the serialized JSON is pinned too.
  EXPECT_EQ(r.body, R"({"volumes": []})");
}

TEST(EjectRoute, RefusesAMissingCardAndRunsNothing) {
  test::MacHostInUse mac;
  test::FakeTools tools;
  // The fake diskutil would succeed. Because tools.ran stays false at the end, each refusal must
  // happen before any tool runs.
  tools.install("diskutil", "exit 0\n");
  TestServer server;
  for (const char* body : {R"({})", R"({"card": null})", R"({"card": ""})", R"({"card": false})"}) {
    SCOPED_TRACE(body);
    auto r = server.post("/api/eject", json::parse(body));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), json::parse(R"({"error": "no card selected"})"));
  }
  EXPECT_FALSE(tools.ran("diskutil"));
}

TEST(EjectRoute, AnswersWithTheEjectOutcome) {
  struct Case {
    const char* tool;
    unsigned status;
    const char* answer;
  } cases[] = {
      {"exit 0", 200, R"({"ok": true, "message": "Ejected \u2014 safe to remove."})"},
      {"exit 1", 400, R"({"ok": false, "message": "Could not eject"})"},
      {"echo 'Disk in use by Finder' >&2; exit 1", 400,
       R"({"ok": false, "message": "Disk in use by Finder"})"},
  };
  test::MacHostInUse mac;
  test::FakeTools tools;
  TestServer server;
  // Each case installs a fresh diskutil script. A failure with no stderr gets the fixed "Could not
  // eject" text, while text on stderr becomes the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    tools.install("diskutil", std::string(c.tool) + "\n");
    auto r = server.post("/api/eject", {{"card", "/Volumes/PSP CARD"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // The card path, space included, reaches diskutil as one argument after "eject".
    EXPECT_EQ(tools.args("diskutil"), (std::vector<std::string>{"eject", "/Volumes/PSP CARD"}));
  }
}

// Builds the single AppleScript line that the chooser routes are expected to pass to osascript
// after -e.
std::string script_line(const std::string& kind, const std::string& prompt) {
  return "POSIX path of (choose " + kind + " with prompt \"" + prompt + "\")";
}

TEST(ChooserRoutes, DefaultPromptsAndAnswers) {
  test::MacHostInUse mac;
  test::FakeTools tools;
  // The fake prints a path with a trailing slash. The folder route strips it, while the file route
  // returns the line unchanged.
  tools.install("osascript", "echo /Users/me/PSP/\n");
  TestServer server;

  auto r = server.post("/api/choose-folder", json::object());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"path": "/Users/me/PSP"})");
  EXPECT_EQ(tools.args("osascript"),
            (std::vector<std::string>{"-e", script_line("folder", "Select a folder")}));

  r = server.post("/api/choose-file", json::object());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"path": "/Users/me/PSP/"})");
  EXPECT_EQ(tools.args("osascript"),
            (std::vector<std::string>{"-e", script_line("file", "Select a file")}));

  // Quotes in the prompt must reach the script escaped with backslashes, or they would end the
  // AppleScript string early.
  r = server.post("/api/choose-folder", {{"prompt", "Game \"library\""}});
  EXPECT_EQ(tools.args("osascript"),
            (std::vector<std::string>{"-e", script_line("folder", R"(Game \"library\")")}));
  // A number given as the prompt is used as its text "5".
  r = server.post("/api/choose-file", {{"prompt", 5}});
  EXPECT_EQ(tools.args("osascript"), (std::vector<std::string>{"-e", script_line("file", "5")}));
}

TEST(ChooserRoutes, CancelGivesNullPath) {
  test::MacHostInUse mac;
  test::FakeTools tools;
  // The fake exits 1 with a cancel message. Both routes treat this cancel as a normal answer, 200
  // with a null path, not as an error.
  tools.install("osascript", "echo 'User canceled.' >&2\nexit 1\n");
  TestServer server;
  for (const char* route : {"/api/choose-folder", "/api/choose-file"}) {
    auto r = server.post(route, {{"prompt", "Pick"}});
    EXPECT_EQ(r.status, 200u) << route;
    EXPECT_EQ(r.body, R"({"path": null})") << route;
  }
}

}  // namespace
}  // namespace tess::server
