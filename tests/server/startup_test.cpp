// Start-up and stop of the real program: ports, banner, browser opening, Ctrl+C, bad
// settings of the port, and the crash log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>

#include "platform/errors.hpp"
#include "server/app.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listening socket that holds a port for the test.
struct PortHolder {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  explicit PortHolder(unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
  }
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// Finds a run of `n` consecutive free ports.
unsigned short free_ports(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    unsigned short base;
    {
      PortHolder probe(0);
      base = probe.port();
    }
    if (base > 65535 - n) continue;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      try {
        PortHolder h(static_cast<unsigned short>(base + i));
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (ok) return base;
  }
  throw std::runtime_error("no free ports");
}

// The real program, started with a temporary home folder and a fake browser opener first on
// PATH that records the URL it is given.
class Program {
 public:
  Program(const fs::path& home, const fs::path& bin, std::optional<std::string> port_setting) {
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "PATH=" + bin.string() + ":/usr/bin:/bin"};
    if (port_setting) env.push_back("TESSARINE_PORT=" + *port_setting);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string exe = (test::build_dir() / "tessarine").string();
    char* argv[] = {exe.data(), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }

  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
  }

  // Reads output until `text` appears, the output ends or the time passes.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Reads the output to its end (the program has ended and closed it) and returns the raw
  // wait status of the process.
  int wait_exit(std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    EXPECT_TRUE(ended_) << "the output did not end within " << limit.count() << " ms";
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  void interrupt() { ::kill(pid_, SIGINT); }
  const std::string& output() const { return output_; }

  unsigned short banner_port() const {
    auto at = output_.find("Running at http://127.0.0.1:");
    if (at == std::string::npos) return 0;
    return static_cast<unsigned short>(std::stoi(output_.substr(at + 28)));
  }

 private:
  // Appends what the program wrote next; false once the output has ended or the deadline
  // has passed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (ended_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      output_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool ended_ = false;
  std::string output_;
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    test::write_script(bin_ / "xdg-open",
                       "echo \"$1\" >> \"" + (home_ / "opened").string() + "\"\n");
  }
  test::TempDir home_;
  test::TempDir bin_;
};

TEST_F(StartupTest, ServesOnThePreferredPortOpensTheBrowserAndStopsOnInterrupt) {
  unsigned short port = free_ports(1);
  Program p(home_.path(), bin_.path(), " " + std::to_string(port) + "\n");
  ASSERT_TRUE(p.wait_for("to stop.\n\n")) << p.output();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(p.output(), "\n  Tessarine\n  Running at " + url +
                            "\n  Press Ctrl+C (or quit the app) to stop.\n\n");
  test::HttpClient keep_alive(port);  // an open connection keeps its thread running
  EXPECT_EQ(keep_alive.get("/").status, 200);

  // The opener appends its line: the file exists before the line is in it, so the wait is
  // for a whole line.
  EXPECT_TRUE(test::eventually([&] {
    std::string opened = test::read_file(home_ / "opened");
    return !opened.empty() && opened.back() == '\n';
  }));
  EXPECT_EQ(test::read_file(home_ / "opened"), url + "\n");

  p.interrupt();
  int status = p.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << p.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(p.output().find("to stop.\n\n\n  Stopped.\n"), std::string::npos) << p.output();
}

TEST_F(StartupTest, FallsBackToTheNextFreePort) {
  unsigned short base = free_ports(4);
  PortHolder a(base), b(static_cast<unsigned short>(base + 1));
  Program p(home_.path(), bin_.path(), std::to_string(base));
  ASSERT_TRUE(p.wait_for("to stop.")) << p.output();
  EXPECT_EQ(p.banner_port(), base + 2);
}

TEST_F(StartupTest, AllFourTakenGivesAnyFreePort) {
  unsigned short base = free_ports(4);
  PortHolder a(base), b(static_cast<unsigned short>(base + 1)),
      c(static_cast<unsigned short>(base + 2)), d(static_cast<unsigned short>(base + 3));
  Program p(home_.path(), bin_.path(), std::to_string(base));
  ASSERT_TRUE(p.wait_for("to stop.")) << p.output();
  unsigned short got = p.banner_port();
  EXPECT_TRUE(got < base || got > base + 3) << got;
  EXPECT_EQ(test::HttpClient(got).get("/api/config").status, 200);
}

TEST_F(StartupTest, BadPortSettingStopsAtOnceWithoutALog) {
  fs::create_directories(home_ / "Library/Logs");
  for (const char* setting : {"abc", "", "12x", "1.5"}) {
    Program p(home_.path(), bin_.path(), std::string(setting));
    int status = p.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << setting;
    EXPECT_NE(WEXITSTATUS(status), 0) << setting;
    EXPECT_EQ(p.output().find("Running at"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / "Library/Logs/tessarine.log"));
    EXPECT_FALSE(fs::exists(home_ / ".tessarine"));
  }
}

TEST(StartupUnit, ParsePort) {
  EXPECT_EQ(parse_port("8787"), 8787);
  EXPECT_EQ(parse_port(" \t9000\n"), 9000);
  EXPECT_EQ(parse_port("+12"), 12);
  EXPECT_EQ(parse_port("-1"), -1);
  for (const char* bad : {"", " ", "abc", "0x10", "1 2", "9e3", "--1"}) {
    EXPECT_THROW(parse_port(bad), std::invalid_argument) << bad;
  }
}

TEST(StartupUnit, CandidatesBeyondTheLastPortAreSkipped) {
  test::TempDir web;
  // With 65535 taken, the three candidates past it do not exist: the system picks a port.
  std::unique_ptr<PortHolder> holder;
  try {
    holder = std::make_unique<PortHolder>(65535);
  } catch (const std::exception&) {
    // Already taken by someone else, which serves the test as well.
  }
  auto server = _bind_server(65535, web.path());
  EXPECT_NE(server->port, 0);
  EXPECT_NE(server->port, 65535);
}

TEST(StartupUnit, CrashLogGoesToLibraryLogsOrTheSettingsFolder) {
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  write_crash_log("Failed to start: first\n");
  write_crash_log("Failed to start: Could not bind a local port\n");
  EXPECT_EQ(test::read_file(home / ".tessarine/tessarine.log"),
            "Failed to start: Could not bind a local port\n");
  fs::create_directories(home / "Library/Logs");
  EXPECT_EQ(_log_path(), home / "Library/Logs/tessarine.log");
}

}  // namespace
}  // namespace tess::server
