/*
 * Tests MacHost's card eject and its folder and file choosers by putting fake diskutil and
 * osascript scripts on PATH through FakeTools. Each test then checks the arguments the script
 * recorded and the answer MacHost built from the script's exit status and output. The helpers
 * build a fresh MacHost over real_volume_host() for every call, so a time-out given in the options
 * holds for that call only. expect_killed_at_time_out times a call against a hung tool and then
 * checks that no child process is left behind. Missing tools, signals, invalid UTF-8 and the
 * default time-outs are covered too.
 */
#include "platform/mac_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "support/fake_tools.hpp"

namespace tess::platform {
namespace {

using namespace std::chrono_literals;
using test::FakeTools;

// The host's calls with the real machine under them and the tools of the test on PATH.
EjectAnswer eject_card(const std::string& card, MacHostOptions options = {}) {
  return MacHost(real_volume_host(), options).eject(card);
}
std::optional<std::string> choose_folder(std::string_view prompt, MacHostOptions options = {}) {
  return MacHost(real_volume_host(), options).choose_folder(prompt);
}
std::optional<std::string> choose_file(std::string_view prompt, MacHostOptions options = {}) {
  return MacHost(real_volume_host(), options).choose_file(prompt);
}

// Runs `call` and checks that it ended within a few seconds of a 300 ms time-out and that
// the tool was killed and reaped: this process has no child left, running or unreaped. (The
// tool may be stopped before it does anything at all, so it leaves no trace of its own to
// wait for.)
template <typename Call>
void expect_killed_at_time_out(Call call) {
  auto start = std::chrono::steady_clock::now();
  call();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // waitpid(-1, ..., WNOHANG) gives -1 with ECHILD only when this process has no children at all;
  // a running child would give 0, and an unreaped one its pid. errno is saved at once, before the
  // EXPECT macros can change it.
  int rc = ::waitpid(-1, nullptr, WNOHANG);
  int err = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECHILD);
}

// The exec replaces the shell with the 30 s sleep, so killing the tool's pid ends the sleeper
// itself and leaves no orphan grandchild.
const char* const kHangs = "exec sleep 30\n";

TEST(EjectCard, RunsDiskutilEjectWithThePathAsOneArgument) {
  FakeTools tools;
  tools.install("diskutil", "exit 0\n");
  // The path has spaces, quotes and a dollar sign; the recorded argument list shows it reached
  // diskutil as one unexpanded argument, so no shell parsed it.
  EjectAnswer a = eject_card("/Volumes/MY CARD \"1\" $x");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.message, "Ejected — safe to remove.");
  EXPECT_EQ(tools.args("diskutil"),
            (std::vector<std::string>{"eject", "/Volumes/MY CARD \"1\" $x"}));
}

// On exit 0 the message is fixed whatever the tool printed. On failure, any error output wins over
// stdout, even blank error output, which trims to "". Stdout is used only when there is no error
// output, and the fallback "Could not eject" comes when both are empty or the tool died by signal.
// Invalid UTF-8 gives its own message.
TEST(EjectCard, AnswersByExitStatusAndTheToolsWords) {
  struct Case {
    const char* body;
    bool ok;
    const char* message;
  } cases[] = {
      {"echo 'Volume CARD on disk4s1 ejected'; exit 0", true, "Ejected — safe to remove."},
      {"echo 'ignored' >&2; exit 0", true, "Ejected — safe to remove."},
      {"exit 1", false, "Could not eject"},
      {"echo 'Volume CARD on disk4s1 failed to eject' >&2; exit 1", false,
       "Volume CARD on disk4s1 failed to eject"},
      {"echo 'out'; echo 'err' >&2; exit 1", false, "err"},
      {"printf '  only output\\n\\n'; exit 2", false, "only output"},
      {"printf ' \\n' >&2; echo 'out'; exit 1", false, ""},  // blank error output still wins
      {"kill -9 $$", false, "Could not eject"},
      {"printf 'caf\\351' >&2; exit 1", false, "the output of diskutil eject is not valid UTF-8"},
  };
  FakeTools tools;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Installing the same tool name again replaces the script, so one FakeTools serves every case.
    tools.install("diskutil", std::string(c.body) + "\n");
    EjectAnswer a = eject_card("/Volumes/CARD");
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.message, c.message);
  }
}

TEST(EjectCard, MissingToolIsAnAnswerNotAFailure) {
  test::TempDir empty;
  // With PATH set to an empty folder, diskutil cannot be found, yet eject returns ok false and a
  // message naming the tool instead of throwing.
  test::ScopedEnv path("PATH", empty.path().string());
  EjectAnswer a = eject_card("/Volumes/CARD");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.message.find("diskutil"), std::string::npos) << a.message;
}

TEST(EjectCard, ToolPastItsTimeOutIsKilled) {
  FakeTools tools;
  tools.install("diskutil", kHangs);
  expect_killed_at_time_out([] {
    EjectAnswer a = eject_card("/Volumes/CARD", {.eject_timeout = 300ms});
    EXPECT_FALSE(a.ok);
    // The 300 ms time-out appears in the message as 0.3 seconds.
    EXPECT_EQ(a.message, "diskutil eject did not finish within 0.3 seconds");
  });
  EXPECT_EQ(MacHostOptions{}.eject_timeout, 30s);
}

TEST(Choosers, PromptIsEscapedIntoTheScriptLine) {
  FakeTools tools;
  tools.install("osascript", "echo /Users/me/Games/\n");
  // Each double quote and backslash in the prompt gets a backslash inside the AppleScript string
  // literal. The folder answer loses its trailing slash, so "/Users/me/Games/" becomes
  // "/Users/me/Games".
  EXPECT_EQ(choose_folder(R"(Pick "the" \ folder)"), "/Users/me/Games");
  EXPECT_EQ(tools.args("osascript"),
            (std::vector<std::string>{
                "-e", R"(POSIX path of (choose folder with prompt "Pick \"the\" \\ folder"))"}));
  // The newline and the UTF-8 é go through unescaped, and choose_file keeps the trailing slash
  // that choose_folder drops.
  EXPECT_EQ(choose_file("It's \\\"x\"\n\xc3\xa9"), "/Users/me/Games/");
  EXPECT_EQ(tools.args("osascript"),
            (std::vector<std::string>{
                "-e", "POSIX path of (choose file with prompt \"It's \\\\\\\"x\\\"\n\xc3\xa9\")"}));
}

// Folders are trimmed of white space, including U+2003, and of trailing slashes, but "/" is kept.
// Empty output gives "/" for a folder and no path for a file. A non-zero exit gives no path even
// when a path was printed, and so does invalid UTF-8.
TEST(Choosers, AnswersFromTheToolsOutput) {
  struct Case {
    const char* body;
    std::optional<std::string> folder;
    std::optional<std::string> file;
  } cases[] = {
      {"echo /Users/me/Games/", "/Users/me/Games", "/Users/me/Games/"},
      {"echo /", "/", "/"},
      {"printf '  /a/b//  \\n\\n'", "/a/b", "/a/b//"},
      {"printf '\\t/x y/\\342\\200\\203\\n'", "/x y", "/x y/"},  // U+2003 is white space
      {"exit 0", "/", std::nullopt},
      {"printf '  \\n'", "/", std::nullopt},
      {"echo 'execution error: User canceled. (-128)' >&2; exit 1", std::nullopt, std::nullopt},
      {"echo /a; exit 1", std::nullopt, std::nullopt},
      {"printf '/caf\\351\\n'", std::nullopt, std::nullopt},
  };
  FakeTools tools;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tools.install("osascript", std::string(c.body) + "\n");
    EXPECT_EQ(choose_folder("p"), c.folder);
    EXPECT_EQ(choose_file("p"), c.file);
  }
}

TEST(Choosers, MissingToolGivesNoPath) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(choose_folder("p"), std::nullopt);
  EXPECT_EQ(choose_file("p"), std::nullopt);
}

TEST(Choosers, ToolPastItsTimeOutIsKilled) {
  FakeTools tools;
  tools.install("osascript", kHangs);
  expect_killed_at_time_out(
      [] { EXPECT_EQ(choose_folder("p", {.chooser_timeout = 300ms}), std::nullopt); });
  expect_killed_at_time_out(
      [] { EXPECT_EQ(choose_file("p", {.chooser_timeout = 300ms}), std::nullopt); });
  // The chooser's default time-out is 300 s, ten times the eject default.
  EXPECT_EQ(MacHostOptions{}.chooser_timeout, 300s);
}

}  // namespace
}  // namespace tess::platform
