#include "support/mounts.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tess::test {

namespace {

using namespace std::chrono_literals;

// Runs a program found on PATH and returns its exit status (-1 when it could not start).
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool is_mount_point(const fs::path& dir) {
  struct stat self, parent;
  if (::stat(dir.c_str(), &self) != 0) return false;
  if (::stat(dir.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

std::string FakeCardMount::unavailable_reason() {
#ifndef TESS_FAKE_CARD_FS
  return "the fake card was not built (libfuse3 was not found)";
#else
  if (::access(TESS_FAKE_CARD_FS, X_OK) != 0) return "the fake card program is missing";
  if (::geteuid() != 0) return "mounting the fake card here needs root";
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  return {};
#endif
}

FakeCardMount::FakeCardMount(const fs::path& dir, const FakeCardOptions& options) : dir_(dir) {
#ifndef TESS_FAKE_CARD_FS
  (void)options;
  throw std::runtime_error(unavailable_reason());
#else
  std::vector<std::string> args = {TESS_FAKE_CARD_FS, dir.string(),
                                   "--capacity=" + std::to_string(options.capacity),
                                   "--keep=" + std::to_string(options.keep)};
  if (options.fail_after) args.push_back("--fail-after=" + std::to_string(*options.fail_after));
  if (options.flip_every) args.push_back("--flip-every=" + std::to_string(options.flip_every));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (int err = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ)) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start the fake card: ") + std::strerror(err));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!is_mount_point(dir)) {  // the fake card is there
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the fake card ended before it was mounted");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      unmount();
      throw std::runtime_error("the fake card was not mounted in time");
    }
    std::this_thread::sleep_for(10ms);
  }
#endif
}

FakeCardMount::~FakeCardMount() { unmount(); }

void FakeCardMount::unmount() noexcept {
  if (pid_ < 0) return;
  if (is_mount_point(dir_) && run({"fusermount3", "-u", dir_.string()}) != 0) {
    run({"umount", "-l", dir_.string()});
  }
  // Unmounted, the program ends by itself; one that does not is ended.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

}  // namespace tess::test
