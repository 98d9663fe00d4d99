/*
 * Mounts test file systems and takes them down again, driving outside programs as child processes.
 * A fake card is started with posix_spawn and polled until is_mount_point sees its mount. Its
 * unmount() unmounts it and reaps the process, and pull() kills the process first, which makes
 * unmount() force a lazy detach. A loop card is an ext4 image built by mkfs.ext4 and mounted with
 * mount -o loop. wait_released() reports when the image is free again, and mount_again() moves
 * root() to a second folder.
 */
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
  // The strings are taken by value so that data() yields the mutable char* posix_spawnp needs;
  // argv must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal also gives -1, so callers see a real status only for a normal exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool is_mount_point(const fs::path& dir) {
  struct stat self, parent;
  // A path that cannot be stat'ed, or whose parent cannot be, counts as not mounted.
  if (::stat(dir.c_str(), &self) != 0) return false;
  if (::stat(dir.parent_path().c_str(), &parent) != 0) return false;
  // A mount's root lies on another device than the folder holding it: a FUSE mount at work/card
  // has its own st_dev while work keeps the disk's.
  return self.st_dev != parent.st_dev;
}

// Each check returns its own reason at the first failure; {} means every check passed.
std::string FakeCardMount::unavailable_reason() {
#ifndef TESS_FAKE_CARD_FS
  return "the fake card was not built (libfuse3 was not found)";
#else
  if (::access(TESS_FAKE_CARD_FS, X_OK) != 0) return "the fake card program is missing";
  if (::geteuid() != 0) return "mounting the fake card here needs root";
  // /dev/fuse is only opened and closed again, to learn whether this process may use it.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  return {};
#endif
}

FakeCardMount::FakeCardMount(const fs::path& dir, const FakeCardOptions& options) : dir_(dir) {
#ifndef TESS_FAKE_CARD_FS
  (void)options;
  // Without the program built, construction always throws with the reason unavailable_reason()
  // gives.
  throw std::runtime_error(unavailable_reason());
#else
  std::vector<std::string> args = {TESS_FAKE_CARD_FS, dir.string(),
                                   "--capacity=" + std::to_string(options.capacity),
                                   "--keep=" + std::to_string(options.keep)};
  // fail_after is passed only when set and flip_every only when not 0; otherwise the program's own
  // defaults hold.
  if (options.fail_after) args.push_back("--fail-after=" + std::to_string(*options.fail_after));
  if (options.flip_every) args.push_back("--flip-every=" + std::to_string(options.flip_every));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number rather than setting errno, hence strerror(err).
  if (int err = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ)) {
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start the fake card: ") + std::strerror(err));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polled every 10 ms for up to 30 s; a child that exits meanwhile (reaped by the WNOHANG wait)
  // means the mount never came.
  while (!is_mount_point(dir)) {  // the fake card is there
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the fake card ended before it was mounted");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A throwing constructor runs no destructor, so the mount and child are taken down here
      // before throwing.
      unmount();
      throw std::runtime_error("the fake card was not mounted in time");
    }
    std::this_thread::sleep_for(10ms);
  }
#endif
}

FakeCardMount::~FakeCardMount() { unmount(); }

void FakeCardMount::pull() {
  // Nothing to kill when the program never started or was already reaped; a second pull() does
  // nothing.
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // pulled_ tells unmount() that the dead program's mount is still there and must be forced off.
  pulled_ = true;
}

void FakeCardMount::unmount() noexcept {
  // -z detaches lazily, and umount -l is the fallback when fusermount3 fails.
  if (pulled_) {
    // The mount of a killed program stays until it is taken down; its status can no
    // longer be read.
    if (run({"fusermount3", "-u", "-z", dir_.string()}) != 0) run({"umount", "-l", dir_.string()});
    pulled_ = false;
    return;
  }
  // Without a live child there is neither a mount of ours nor a process to reap.
  if (pid_ < 0) return;
  // fusermount3 -u is tried first; only when it fails is the mount lazily detached with umount -l.
  if (is_mount_point(dir_) && run({"fusermount3", "-u", dir_.string()}) != 0) {
    run({"umount", "-l", dir_.string()});
  }
  // Unmounted, the program ends by itself; one that does not is ended.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  // WNOHANG gives 0 while the child still runs; any other result, reaped or error, ends the wait.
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

std::string LoopCard::unavailable_reason() {
  if (::geteuid() != 0) return "mounting a card image needs root";
  for (const char* tool : {"mkfs.ext4", "losetup", "mount", "umount"}) {
    // command -v is a shell builtin, so each tool is looked up through sh; a non-zero status means
    // it is not on PATH.
    if (run({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}) != 0) {
      return std::string(tool) + " is not installed";
    }
  }
  // Loop devices count as present when /dev/loop-control can be read and written.
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "there are no loop devices";
  return {};
}

LoopCard::LoopCard(const fs::path& work, std::uint64_t mib)
    : image_(work / "card.img"), mounted_(work / "card") {
  {
    // The image gets its size from ftruncate rather than from written bytes: mib << 20, e.g. 64
    // MiB gives 67108864.
    int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot make the card image");
    }
    ::close(fd);
  }
  // -F lets mkfs.ext4 work on a regular file without asking; -q keeps it quiet.
  if (run({"mkfs.ext4", "-q", "-F", image_.string()}) != 0) {
    throw std::runtime_error("mkfs.ext4 failed");
  }
  fs::create_directories(mounted_);
  if (run({"mount", "-o", "loop", image_.string(), mounted_.string()}) != 0) {
    throw std::runtime_error("the card image could not be mounted");
  }
}

// Only a mount still present is taken down, so a pulled card is not unmounted again.
LoopCard::~LoopCard() {
  if (is_mount_point(mounted_)) run({"umount", "-l", mounted_.string()});
}

void LoopCard::pull() {
  if (run({"umount", "-l", mounted_.string()}) != 0) throw std::runtime_error("umount -l failed");
}

bool LoopCard::wait_released() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    // No loop device is attached to the image any more (-o loop detaches it with the mount).
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string prog = "losetup", flag = "-j", image = image_.string();
    char* argv[] = {prog.data(), flag.data(), image.data(), nullptr};
    pid_t pid;
    int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Read to EOF, which comes once losetup exits, because the parent's copy of the write end was
    // closed just above.
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // Only a started losetup is reaped; a failed spawn is retried like a busy image until the
    // deadline.
    if (err == 0) ::waitpid(pid, &status, 0);
    // losetup -j prints one line per loop device backed by the image; exit 0 with no output means
    // none is left.
    if (err == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void LoopCard::mount_again() {
  // root() follows to the new folder; a later call lands on work/again once more, since the parent
  // of again is work.
  mounted_ = mounted_.parent_path() / "again";
  fs::create_directories(mounted_);
  if (run({"mount", "-o", "loop", image_.string(), mounted_.string()}) != 0) {
    throw std::runtime_error("the card image could not be mounted again");
  }
}

}  // namespace tess::test
