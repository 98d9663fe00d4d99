/*
 * Starts a program whose standard output and error share one pipe, reads that pipe against
 * deadlines, and finds runs of free local ports. read_some() polls the pipe, appends what arrives
 * to output_ and sets ended_ at EOF. wait_for() and wait_exit() loop on it. After wait_exit() has
 * reaped the process, the destructor neither kills it nor waits for it. PortHolder holds a
 * listening socket, which free_ports() uses to probe ports.
 */
#include "support/program.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tess::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

PortHolder::PortHolder(unsigned short port) {
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen();
}

unsigned short free_ports(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    unsigned short base;
    {
      // Port 0 lets the system pick a free port as the base of the run; the probe closes at the
      // end of the block.
      PortHolder probe(0);
      base = probe.port();
    }
    // The run must end at or below 65535: for n = 3, base 65534 would need 65536, so another base
    // is drawn.
    if (base > 65535 - n) continue;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      try {
        // Each port is bound and released at once; a bind that throws marks the run taken. Up to
        // 50 bases are tried.
        PortHolder h(static_cast<unsigned short>(base + i));
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (ok) return base;
  }
  throw std::runtime_error("no free ports");
}

Program::Program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  // Copies supply the mutable char* that posix_spawn expects for argv and envp.
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  std::vector<std::string> argv_copy = {exe_text};
  argv_copy.insert(argv_copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Standard output and error share the pipe, so output_ holds both interleaved as written.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  int rc = posix_spawn(&pid_, exe_text.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start " + exe_text);
  }
}

Program::~Program() {
  // wait_exit() sets pid_ to -1 after reaping, so only a process not yet reaped is killed here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_fd_);
}

bool Program::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (output_.find(text) == std::string::npos) {
    if (!read_some(deadline)) return false;
  }
  return true;
}

int Program::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_some(deadline)) {
  }
  // A timeout records a non-fatal failure, yet waitpid below still blocks until the process ends.
  EXPECT_TRUE(ended_) << "the output did not end within " << limit.count() << " ms";
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

void Program::interrupt() { ::kill(pid_, SIGINT); }
void Program::signal(int sig) { ::kill(pid_, sig); }

unsigned short Program::banner_port() const {
  auto at = output_.find("Running at http://127.0.0.1:");
  if (at == std::string::npos) return 0;
  // 28 is the length of the searched prefix, so stoi reads the digits right after the colon and
  // stops at the first non-digit.
  return static_cast<unsigned short>(std::stoi(output_.substr(at + 28)));
}

bool Program::read_some(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Returns true after each appended chunk, and false at EOF (ended_ stays set), once the
    // deadline has passed, or on a poll error or timeout; EINTR from poll or read retries.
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

}  // namespace tess::test
