#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "platform/errors.hpp"
#include "platform/stop.hpp"
#include "support/test_server.hpp"

namespace tess::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

ProcessResult sh(const std::string& script, OutputMode mode = OutputMode::separate,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                 std::function<void(std::string_view)> on_line = {}) {
  return run_process({.argv = {"sh", "-c", script},
                      .output = mode,
                      .timeout = timeout,
                      .on_line = std::move(on_line)});
}

// Whether a process has ended: gone, or a zombie left for a reaper other than this process.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool ends_soon(pid_t pid) {
  return test::eventually([pid] { return ended(pid); });
}

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  std::vector<std::string> args = {"a b",       "\"quoted\"",  "'single'",    "",
                                   "$HOME",     "*",           "back\\slash", "semi;colon",
                                   "new\nline", "caf\xc3\xa9", "-e"};
  std::vector<std::string> argv = {"printf", "[%s]"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process({.argv = argv});
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

TEST(Process, SeparateMergedAndTerminalCapture) {
  const std::string script =
      "echo one; echo two >&2; echo three;"
      "[ -t 1 ] && echo tty-out; [ -t 2 ] && echo tty-err >&2; [ -t 0 ] || echo stdin-not-tty";
  ProcessResult separate = sh(script, OutputMode::separate);
  EXPECT_EQ(separate.out, "one\nthree\nstdin-not-tty\n");
  EXPECT_EQ(separate.err, "two\n");

  std::vector<std::string> lines;
  ProcessResult merged =
      sh(script, OutputMode::merged, {}, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(merged.out, "one\ntwo\nthree\nstdin-not-tty\n");
  EXPECT_EQ(merged.err, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "stdin-not-tty"}));

  lines.clear();
  ProcessResult terminal =
      sh(script, OutputMode::terminal, {}, [&](std::string_view l) { lines.emplace_back(l); });
  // No LF to CRLF translation on the terminal: the bytes come as the child wrote them.
  EXPECT_EQ(terminal.out, "one\ntwo\nthree\ntty-out\ntty-err\nstdin-not-tty\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "tty-out", "tty-err",
                                             "stdin-not-tty"}));
}

TEST(Process, LinesArriveAsTheyAreWritten) {
  // The second line is only written after the first one was seen by the callback.
  TempDir dir;
  std::string flag = (dir / "seen").string();
  std::vector<std::string> lines;
  ProcessResult r = sh(
      "printf 'first\\r'; while [ ! -e '" + flag + "' ]; do sleep 0.01; done; printf 'second\\n'",
      OutputMode::merged, 60s, [&](std::string_view l) {
        lines.emplace_back(l);
        if (l == "first") test::write_file(flag, "");
      });
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

TEST(LineSplitter, SplitsAtEveryLineEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool csi;
    std::vector<std::string> lines;
  } cases[] = {
      {"LF", {"a\nb\n"}, false, {"a", "b"}},
      {"CR", {"10%\r20%\r"}, false, {"10%", "20%"}},
      {"CRLF is one end", {"a\r\nb\r\n"}, false, {"a", "b"}},
      {"CRLF split across reads", {"a\r", "\nb"}, false, {"a", "b"}},
      {"LF CR is two ends", {"a\n\rb"}, false, {"a", "", "b"}},
      {"empty lines kept", {"\n\n"}, false, {"", ""}},
      {"last line without end", {"a\nta", "il"}, false, {"a", "tail"}},
      {"CSI kept as text unless asked", {"a\x1b[2Kb\n"}, false, {"a\x1b[2Kb"}},
      {"CSI ends a line", {"10%\x1b[K20%\x1b[K"}, true, {"10%", "20%"}},
      {"CSI split across reads", {"10%\x1b", "[1", ";2H20%"}, true, {"10%", "20%"}},
      {"CSI after CR adds no empty line", {"a\r\x1b[Kb\n"}, true, {"a", "b"}},
      {"ESC without [ is text",
       {"a\x1b"
        "7b\n"},
       true,
       {"a", "7b"}},
      // The ESC already ended "a"; the line end is not swallowed into the sequence.
      {"line end after a lone ESC", {"a\x1b\nb"}, true, {"a", "", "b"}},
      {"line end inside a broken CSI", {"a\x1b[12\nb"}, true, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    LineSplitter splitter(c.csi, [&](std::string_view l) { lines.emplace_back(l); });
    for (const auto& chunk : c.chunks) splitter.feed(chunk);
    splitter.finish();
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(Process, ExitStatusAndSignal) {
  EXPECT_EQ(sh("exit 0").status, 0);
  EXPECT_EQ(sh("exit 3").status, 3);
  EXPECT_EQ(sh("kill -TERM $$").status, -SIGTERM);
  EXPECT_EQ(sh("kill -KILL $$").status, -SIGKILL);
}

TEST(Process, IgnoredSignalsAreRestoredInTheChild) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  int status = sh("kill -TERM $$; exit 0").status;
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(status, -SIGTERM);
}

// The time-out leaves the shell time to start its background child and print its line
// first, also on a busy machine.
TEST(Process, TimeOutKillsTheChildAndItsGroup) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  ProcessResult r =
      sh("sleep 30 & echo $! > '" + (dir / "bg").string() + "'; echo started; sleep 30",
         OutputMode::separate, 2s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -SIGKILL);
  EXPECT_EQ(r.out, "started\n");  // output before the time-out is kept
  EXPECT_LT(took, 5s);
  pid_t bg = read_pid(dir / "bg");
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(ends_soon(bg)) << "background child " << bg << " still runs";
}

// A child may close its output long before it ends; the time-out still holds.
TEST(Process, TimeOutHoldsAfterTheChildClosesItsOutput) {
  for (OutputMode mode : {OutputMode::separate, OutputMode::merged, OutputMode::terminal}) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = sh("exec >&- 2>&-; sleep 30", mode, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -SIGKILL);
  }
}

TEST(Process, NoTimeOutWhenTheChildEndsInTime) {
  ProcessResult r = sh("echo done", OutputMode::separate, 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

// A failing line callback must not leave the child running or unreaped.
TEST(Process, ThrowingCallbackKillsAndReapsTheChild) {
  TempDir dir;
  auto pid_file = dir / "pid";
  EXPECT_THROW(sh("echo $$ > '" + pid_file.string() + "'; echo line; sleep 30", OutputMode::merged,
                  20s, [](std::string_view) { throw Error("stop"); }),
               Error);
  pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  // Reaped by the runner: not even a zombie is left for this process to wait for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A stop ends the child and its process group with SIGTERM, or with SIGKILL once the grace
// period has passed for a child that ignores SIGTERM, and reaps it, in every output mode
// and also after the child has closed its output.
TEST(Process, StopEndsTheChildAndItsGroup) {
  struct Case {
    const char* script;
    OutputMode mode;
  } cases[] = {
      {"sleep 30 & echo $! > bg; echo $$ > pid; wait", OutputMode::separate},
      {"sleep 30 & echo $! > bg; echo $$ > pid; wait", OutputMode::merged},
      {"sleep 30 & echo $! > bg; echo $$ > pid; wait", OutputMode::terminal},
      // Both ignore SIGTERM: only the SIGKILL after the grace period ends them.
      {"trap '' TERM; sleep 30 & echo $! > bg; echo $$ > pid; wait", OutputMode::merged},
      {"sleep 30 & echo $! > bg; exec >&- 2>&-; echo $$ > pid; wait", OutputMode::separate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    std::stop_source stop;
    std::thread stopper([&] {
      // The child is running once its pid is written whole.
      for (int i = 0; i < 3000; ++i) {
        std::ifstream in(dir / "pid");
        std::string line;
        if (std::getline(in, line) && !in.eof()) break;
        std::this_thread::sleep_for(10ms);
      }
      stop.request_stop();
    });
    EXPECT_THROW(run_process({.argv = {"sh", "-c",
                                       std::string("cd '") + dir.path().string() + "' || exit 1; " +
                                           c.script},
                              .output = c.mode,
                              .stop = stop.get_token(),
                              .stop_grace = 200ms}),
                 Cancelled);
    stopper.join();
    pid_t pid = read_pid(dir / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped: not even a zombie
    EXPECT_EQ(errno, ESRCH);
    pid_t bg = read_pid(dir / "bg");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(ends_soon(bg)) << "background child " << bg << " still runs";
  }
}

TEST(Process, StopAskedBeforeTheStartStillReapsTheChild) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(run_process({.argv = {"sh", "-c", "sleep 30"}, .stop = stop.get_token()}),
               Cancelled);
}

TEST(Process, UnusedStopChangesNothing) {
  std::stop_source stop;
  ProcessResult r =
      run_process({.argv = {"sh", "-c", "echo out; echo err >&2"}, .stop = stop.get_token()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

// Descriptors that this process holds without close-on-exec (another thread's pipe in the
// middle of a spawn, a library's file) must not leak into the child, where they would keep
// that pipe open for as long as the child lives.
TEST(Process, ChildInheritsOnlyItsStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string script;
  for (int fd : fds) {
    script +=
        "[ -e /dev/fd/" + std::to_string(fd) + " ] && echo leaked " + std::to_string(fd) + ";";
  }
  for (OutputMode mode : {OutputMode::separate, OutputMode::terminal}) {
    EXPECT_EQ(sh(script + "true", mode).out, "");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Process, MissingProgramIsNotFound) {
  TempDir dir;
  test::ScopedEnv path("PATH", dir.path().string());
  EXPECT_THROW(run_process({.argv = {"no-such-tool"}}), NotFound);
  EXPECT_THROW(run_process({.argv = {(dir / "absent").string()}}), NotFound);
  // Present but not executable is a different failure.
  test::write_file(dir / "plain", "#!/bin/sh\n");
  ::chmod((dir / "plain").c_str(), 0644);
  try {
    run_process({.argv = {(dir / "plain").string()}});
    ADD_FAILURE() << "started a file that is not executable";
  } catch (const NotFound&) {
    ADD_FAILURE() << "not executable reported as missing";
  } catch (const Error&) {
  }
  EXPECT_THROW(run_process({.argv = {}}), Error);
}

TEST(Process, FindProgramFollowsPathAsItStandsNow) {
  TempDir a, b;
  test::write_script(b / "tool", "exit 0\n");
  test::write_file(a / "tool", "not executable");
  ::chmod((a / "tool").c_str(), 0644);
  test::ScopedEnv path("PATH", a.path().string() + ":" + b.path().string());
  EXPECT_EQ(find_program("tool"), (b / "tool").string());
  EXPECT_EQ(find_program("absent"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  EXPECT_EQ(run_process({.argv = {"tool"}}).status, 0);
}

// A process that leads its own group, as run_process starts its children; ended and reaped
// by the test when still running at the end.
struct GroupLeader {
  pid_t pid = -1;
  explicit GroupLeader(const std::string& program) {
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~GroupLeader() {
    if (pid <= 0) return;  // reaped already (kill(-1) would reach every process)
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Whether it ended by SIGKILL, reaping it; false while it runs.
  bool killed() {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// The children recorded by a run that has ended are ended at the next start; those of a run
// that still lives, and a recorded process id that now runs another program, are not.
TEST(ProcessRunner, LeftoverChildrenOfEndedRunsAreEnded) {
  TempDir folder;
  const std::string sleep = std::filesystem::canonical(*find_program("sleep")).string();
  pid_t ended_run = ::fork();
  if (ended_run == 0) ::_exit(0);
  ::waitpid(ended_run, nullptr, 0);
  GroupLeader leftover(sleep), of_live_run(sleep), reused(sleep);
  // Each is looked at by the program it runs, so each must have started it first.
  for (pid_t pid : {leftover.pid, of_live_run.pid, reused.pid}) {
    ASSERT_TRUE(test::eventually(
        [&] {
          std::error_code ec;
          return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
                 sleep;
        },
        10s));
  }
  test::write_file(folder / std::to_string(ended_run), std::to_string(leftover.pid) + " " + sleep +
                                                           "\n" + std::to_string(reused.pid) +
                                                           " /usr/bin/maxcso\n");
  test::write_file(folder / std::to_string(::getppid()),
                   std::to_string(of_live_run.pid) + " " + sleep + "\n");

  EXPECT_EQ(end_leftover_children(folder.path()), 1);
  EXPECT_TRUE(test::eventually([&] { return leftover.killed(); }, 10s));
  EXPECT_FALSE(std::filesystem::exists(folder / std::to_string(ended_run)));
  EXPECT_TRUE(std::filesystem::exists(folder / std::to_string(::getppid())));
  EXPECT_FALSE(of_live_run.killed());
  EXPECT_FALSE(reused.killed());
}

// While children run, the record names them; once reaped, they leave it.
TEST(ProcessRunner, RunningChildrenAreRecorded) {
  TempDir folder;
  record_children_in(folder / "children");
  const std::filesystem::path record = folder / "children" / std::to_string(::getpid());
  std::string seen;
  ProcessOptions o;
  o.argv = {"sh", "-c", "echo go; read x"};
  o.output = OutputMode::merged;
  o.timeout = 30s;
  o.on_line = [&](std::string_view) { seen = test::read_file(record); };
  run_process(o);
  record_children_in({});
  EXPECT_NE(seen.find(" /"), std::string::npos) << seen;
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace tess::platform
