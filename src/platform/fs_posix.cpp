// The file-system operations of fs.hpp that reach the host, for POSIX hosts.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/posix.hpp"

namespace tess::platform {

using posix::errno_code;
using posix::last_error;

namespace {

// Runs `call` on the path unless it holds a NUL, and gives its errno as an error code.
template <typename Call>
void path_call(const fs::path& path, std::error_code& ec, Call call) {
  // A path holding a NUL would be cut short by the C call and name another entry, so it is
  // reported as not found and the call never runs.
  if (has_nul(path.native())) {
    ec = errno_code(ENOENT);
    return;
  }
  // Each wrapped call gives 0 on success and -1 with errno set on failure, so last_error() is read
  // at once, before anything can change errno.
  ec = call(path.c_str()) == 0 ? std::error_code() : last_error();
}

}  // namespace

fs::path home_dir() {
  // An empty HOME counts as unset and falls through to the password entry of the real user id;
  // with neither, the root folder stands.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

int full_fsync(int fd) { return posix::full_fsync(fd); }

FileStatus file_status(const fs::path& path, Links links, std::error_code& ec) {
  struct stat st;
  path_call(path, ec, [&](const char* p) {
    // With Links::follow a final symlink reports what it points to; otherwise the link itself is
    // reported.
    return links == Links::follow ? ::stat(p, &st) : ::lstat(p, &st);
  });
  // On failure a default FileStatus comes back and only ec tells what went wrong.
  return ec ? FileStatus() : posix::to_status(st);
}

bool is_executable(const fs::path& path) {
  auto st = try_file_status(path);
  // The kind check comes first: a folder with its search bit set would pass access(X_OK).
  return st && st->kind == FileKind::regular && ::access(path.c_str(), X_OK) == 0;
}

void make_folder(const fs::path& path, std::error_code& ec) {
  // The mode is narrowed by the process umask, e.g. umask 022 gives 0755.
  path_call(path, ec, [](const char* p) { return ::mkdir(p, 0777); });
}

void rename_over(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (has_nul(from.native()) || has_nul(to.native())) {
    ec = errno_code(ENOENT);
    return;
  }
  ec = std::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

// unlink removes a symlink itself, never its target; a folder gives an error.
void remove_file(const fs::path& path, std::error_code& ec) { path_call(path, ec, ::unlink); }

void remove_empty_folder(const fs::path& path, std::error_code& ec) {
  path_call(path, ec, ::rmdir);
}

void copy_attributes(const FileStatus& from, const fs::path& to) {
  if (has_nul(to.native())) return;
  struct timespec times[2];
  posix::to_timespecs(from.accessed, from.modified, times);
  ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  ::chmod(to.c_str(), static_cast<mode_t>(from.permissions & 07777));
  copy_flags(from, to);
}

void copy_flags([[maybe_unused]] const FileStatus& from, [[maybe_unused]] const fs::path& to) {
#ifdef __APPLE__
  if (!has_nul(to.native())) ::chflags(to.c_str(), from.flags);
#endif
}

void sync_folder(const fs::path& dir) {
  // O_DIRECTORY makes the open fail unless the entry is a folder.
  posix::UniqueFd fd(posix::open_fd(dir, O_RDONLY | O_DIRECTORY));
  if (!fd) throw_os_error(last_error(), dir.string());
  // full_fsync gives an error number rather than setting errno, so err is tested and wrapped
  // directly.
  int err = posix::full_fsync(fd.get());
  // Some file systems cannot flush a folder (FAT on some systems refuses even the
  // descriptor); the file's own flush is then all there is.
  if (err != 0 && err != EINVAL && err != ENOTSUP && err != EOPNOTSUPP && err != EBADF) {
    throw_os_error(errno_code(err), dir.string());
  }
}

void flush_file(const fs::path& path) {
  // O_NOFOLLOW makes a final symlink fail to open instead of flushing the file it points to.
  posix::UniqueFd fd(posix::open_fd(path, O_RDONLY | O_NOFOLLOW));
  if (!fd) throw_os_error(last_error(), path.string());
  int err = posix::full_fsync(fd.get());
  if (err != 0) throw_os_error(errno_code(err), path.string());
}

void sync_file_system(const fs::path& path) {
  posix::UniqueFd fd(posix::open_fd(path, O_RDONLY));
  if (!fd) throw_os_error(last_error(), path.string());
#ifdef __APPLE__
  // On macOS only this one file is flushed, through full_fsync; elsewhere syncfs flushes the whole
  // file system that holds the path.
  int err = posix::full_fsync(fd.get());
#else
  int err = ::syncfs(fd.get()) == 0 ? 0 : errno;
#endif
  if (err != 0) throw_os_error(errno_code(err), path.string());
}

}  // namespace tess::platform
