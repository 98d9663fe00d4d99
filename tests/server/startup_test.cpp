// Start-up and stop of the real program: ports, banner, browser opening, Ctrl+C, bad
// settings of the port, and the crash log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/errors.hpp"
#include "platform/linux_host.hpp"
#include "server/app.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/library_fixtures.hpp"
#include "support/program.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::free_ports;
using test::PortHolder;

// The real program, started with a temporary home folder and a fake browser opener first on
// PATH that records the URL it is given.
test::Program start_program(const fs::path& home, const fs::path& bin,
                            const std::optional<std::string>& port_setting) {
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "PATH=" + bin.string() + ":/usr/bin:/bin"};
  if (port_setting) env.push_back("TESSARINE_PORT=" + *port_setting);
  return test::Program(test::build_dir() / "tessarine", {}, env);
}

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
  test::Program p = start_program(home_.path(), bin_.path(), " " + std::to_string(port) + "\n");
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

// Feeds a named pipe without end, as a game image on a slow medium would be read, until the
// reader goes away or `stop` is set.
class EndlessSource {
 public:
  explicit EndlessSource(fs::path fifo) : fifo_(std::move(fifo)) {
    if (::mkfifo(fifo_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
    writer_ = std::thread([this] { feed(); });
  }
  ~EndlessSource() {
    stop_ = true;
    writer_.join();
  }

 private:
  void feed() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader yet
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    if (fd < 0) return;
    std::string block(1 << 20, 'g');
    while (!stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) break;
      if (::write(fd, block.data(), block.size()) < 0 && errno != EAGAIN) break;  // EPIPE
    }
    ::close(fd);
  }

  fs::path fifo_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// Ctrl+C and SIGTERM while a game is being copied: the job is cancelled and cleans up (no
// temporary file on the card), and the program exits with status 0; only Ctrl+C prints the
// stop lines.
TEST_F(StartupTest, QuittingCancelsARunningCopy) {
  ::signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::TempDir work;
    fs::path card = work / "CARD";
    fs::create_directories(work / "games");
    EndlessSource source(work / "games" / "slow.iso");
    test::Program program = start_program(home_.path(), bin_.path(), std::to_string(free_ports(4)));
    ASSERT_TRUE(program.wait_for("Press Ctrl+C")) << program.output();
    test::HttpClient client(program.banner_port());
    auto started = client.post(
        "/api/transfer",
        boost::json::object{{"card", card.string()},
                            {"paths", boost::json::array{(work / "games" / "slow.iso").string()}},
                            {"compress", false},
                            {"verify", false},
                            {"skip_existing", false}});
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string id(started.json().at("job_id").as_string());
    // Copying: some bytes are done and more keep coming.
    bool copying = false;
    for (int i = 0; i < 3000 && !copying; ++i) {
      auto job = client.get("/api/job/" + id).json();
      copying = job.at("overall_done").to_number<double>() > 0;
      if (!copying) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(copying);
    ASSERT_TRUE(fs::exists(card / "ISO" / "slow.iso.tstmp"));

    program.signal(sig);
    int status = program.wait_exit();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(program.output().find("Stopped.") != std::string::npos, sig == SIGINT)
        << program.output();
    EXPECT_FALSE(fs::exists(card / "ISO" / "slow.iso.tstmp"));
    EXPECT_FALSE(fs::exists(card / "ISO" / "slow.iso"));
  }
}

// Whether process `pid` has ended (gone, or a zombie waiting for its new parent to reap it).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// A compressor started by a server that is killed outright ends with it, and lets go of the
// card, which then unmounts. The fake compressor would run for ten minutes, holding a file on
// the card (a tmpfs where the machine lets us mount one) open as a real one holds its output.
TEST_F(StartupTest, KillingTheServerEndsItsCompressor) {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir work;
  const fs::path card = work / "CARD";
  test::TmpfsMount mount(card, "16m");
  const fs::path pid_file = work / "maxcso.pid";
  test::write_script(bin_ / "maxcso", "exec 3> '" + (card / "held").string() + "'\necho $$ > '" +
                                          pid_file.string() + ".part'\n" + "mv '" +
                                          pid_file.string() + ".part' '" + pid_file.string() +
                                          "'\nexec sleep 600\n");
  test::write_file(work / "games" / "big.iso", std::string(1 << 20, 'i'));
  test::Program program = start_program(home_.path(), bin_.path(), std::to_string(free_ports(4)));
  ASSERT_TRUE(program.wait_for("Press Ctrl+C")) << program.output();
  test::HttpClient client(program.banner_port());
  ASSERT_EQ(client.post("/api/config", boost::json::object{{"compressor", "maxcso"}}).status, 200u);
  auto started = client.post(
      "/api/transfer",
      boost::json::object{{"card", card.string()},
                          {"paths", boost::json::array{(work / "games" / "big.iso").string()}},
                          {"compress", true},
                          {"verify", false},
                          {"skip_existing", false}});
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); }, 60s));
  const pid_t compressor = std::stoi(test::read_file(pid_file));
  ASSERT_GT(compressor, 1);
  ASSERT_FALSE(process_ended(compressor));

  program.signal(SIGKILL);
  int status = program.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_TRUE(test::eventually([&] { return process_ended(compressor); }, 10s))
      << "the compressor " << compressor << " outlived the server";
  if (compressor > 1 && !process_ended(compressor)) ::kill(compressor, SIGKILL);
  if (mount.mounted()) {
    EXPECT_EQ(::umount2(card.c_str(), 0), 0) << "the card stays busy: " << std::strerror(errno);
  }
}

TEST_F(StartupTest, FallsBackToTheNextFreePort) {
  unsigned short base = free_ports(4);
  PortHolder a(base), b(static_cast<unsigned short>(base + 1));
  test::Program p = start_program(home_.path(), bin_.path(), std::to_string(base));
  ASSERT_TRUE(p.wait_for("to stop.")) << p.output();
  EXPECT_EQ(p.banner_port(), base + 2);
}

// A second start while a Tessarine holds the port says where that one runs and ends; it
// does not start another server on the next port.
TEST_F(StartupTest, ASecondStartPointsAtTheRunningOne) {
  unsigned short base = free_ports(4);
  test::Program first = start_program(home_.path(), bin_.path(), std::to_string(base));
  ASSERT_TRUE(first.wait_for("to stop.")) << first.output();
  ASSERT_EQ(first.banner_port(), base);
  test::Program second = start_program(home_.path(), bin_.path(), std::to_string(base));
  int status = second.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string url = "http://127.0.0.1:" + std::to_string(base) + "/";
  EXPECT_EQ(second.output(), "\n  Tessarine is already running at " + url + "\n\n");
  // The first still serves its port.
  EXPECT_EQ(test::HttpClient(base).get("/api/config").status, 200);
  first.interrupt();
  first.wait_exit();
}

TEST_F(StartupTest, AllFourTakenGivesAnyFreePort) {
  unsigned short base = free_ports(4);
  PortHolder a(base), b(static_cast<unsigned short>(base + 1)),
      c(static_cast<unsigned short>(base + 2)), d(static_cast<unsigned short>(base + 3));
  test::Program p = start_program(home_.path(), bin_.path(), std::to_string(base));
  ASSERT_TRUE(p.wait_for("to stop.")) << p.output();
  unsigned short got = p.banner_port();
  EXPECT_TRUE(got < base || got > base + 3) << got;
  EXPECT_EQ(test::HttpClient(got).get("/api/config").status, 200);
}

TEST_F(StartupTest, BadPortSettingStopsAtOnceWithoutALog) {
  fs::create_directories(home_ / "Library/Logs");
  for (const char* setting : {"abc", "", "12x", "1.5"}) {
    test::Program p = start_program(home_.path(), bin_.path(), std::string(setting));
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
  auto server = bind_server(65535, web.path());
  EXPECT_NE(server->port, 0);
  EXPECT_NE(server->port, 65535);
}

TEST(StartupUnit, CrashLogGoesToLibraryLogsOrTheSettingsFolder) {
  test::MacHostInUse mac;
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  write_crash_log("Failed to start: first\n");
  write_crash_log("Failed to start: Could not bind a local port\n");
  EXPECT_EQ(test::read_file(home / ".tessarine/tessarine.log"),
            "Failed to start: Could not bind a local port\n");
  fs::create_directories(home / "Library/Logs");
  EXPECT_EQ(log_path(), home / "Library/Logs/tessarine.log");
}

TEST(StartupUnit, CrashLogOnLinuxGoesToTheSettingsFolder) {
  platform::LinuxHost linux_host;
  platform::ScopedDesktopHost use(linux_host);
  test::TempDir home;
  test::ScopedEnv env("HOME", home.path().string());
  fs::create_directories(home / "Library/Logs");  // means nothing here
  write_crash_log("Failed to start: Could not bind a local port\n");
  EXPECT_EQ(test::read_file(home / ".tessarine/tessarine.log"),
            "Failed to start: Could not bind a local port\n");
  EXPECT_FALSE(fs::exists(home / "Library/Logs/tessarine.log"));
}

}  // namespace
}  // namespace tess::server
