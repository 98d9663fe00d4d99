// What the POSIX implementation files of this folder share: an owned file descriptor and the
// form in which they report errno. Internal to src/platform/: only the files that implement a
// portable header for POSIX hosts (*_posix.cpp, and the hosts that are POSIX by nature)
// include it; no public header does.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/file.hpp"

namespace tess::platform::posix {

// An open descriptor, closed when it goes out of scope. Moved, never copied.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held (a failure is not reported) and takes `fd` instead.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes and reports the failure that some file systems only give at close (then the
  // descriptor is gone all the same).
  std::error_code close();

 private:
  int fd_ = -1;
};

// errno (or `err`) as the platform's error codes carry it.
inline std::error_code errno_code(int err) { return {err, std::generic_category()}; }
inline std::error_code last_error() { return errno_code(errno); }

// open(2) with close-on-exec, again after an interruption. A path that holds a NUL names
// no file: -1 with errno ENOENT, where open() would look at the part before it.
int open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);

// A file status from what stat(2) filled in.
FileStatus to_status(const struct stat& st);
// The two times in the form utimensat(2) and futimens(2) take.
void to_timespecs(const FileTime& accessed, const FileTime& modified, struct timespec (&ts)[2]);

// The open(2) flags of `options`: access and creation (caching is set after the open).
int open_flags(const OpenOptions& options);

// Flushes an open file to stable storage: F_FULLFSYNC on macOS (fsync alone does not reach
// the medium there), fsync elsewhere. Returns 0 or an errno value.
int full_fsync(int fd);

}  // namespace tess::platform::posix
