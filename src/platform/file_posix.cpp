// File on POSIX hosts (Linux and macOS): a file descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/path_text.hpp"
#include "platform/posix.hpp"

namespace tess::platform {

namespace posix {

// Closes the descriptor already held, if there is one, before taking `fd`. A failure of that close
// is not reported, unlike close().
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The descriptor is swapped out for -1 before ::close runs, so the holder is empty afterwards
// whatever ::close reports. An empty holder reports no error.
std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  return ::close(std::exchange(fd_, -1)) == 0 ? std::error_code() : last_error();
}

// Opens with O_CLOEXEC always added, so the descriptor is not inherited across exec. A path
// holding a NUL would be cut short at c_str() and name some other file, so it fails as ENOENT
// before any system call. Like ::open, it returns -1 with errno set on failure.
int open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  if (has_nul(path.native())) {
    errno = ENOENT;
    return -1;
  }
  // An open interrupted by a signal is retried. Any other failure returns -1 with errno as ::open
  // left it.
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

namespace {

// tv_nsec of a valid timespec lies in 0..999999999, so the cast to uint32 keeps it whole.
FileTime file_time(const struct timespec& ts) {
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace

// A mode that is none of regular, folder or link (a pipe, socket or device, say) keeps the default
// FileKind::other. Only macOS's stat carries st_flags, so flags stays 0 elsewhere.
FileStatus to_status(const struct stat& st) {
  FileStatus s;
  if (S_ISREG(st.st_mode)) {
    s.kind = FileKind::regular;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = FileKind::folder;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = FileKind::symlink;
  }
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.device = static_cast<std::uint64_t>(st.st_dev);
#ifdef __APPLE__
  s.accessed = file_time(st.st_atimespec);
  s.modified = file_time(st.st_mtimespec);
  s.flags = st.st_flags;
#else
  s.accessed = file_time(st.st_atim);
  s.modified = file_time(st.st_mtim);
#endif
  // Keeps the permission bits together with setuid, setgid and sticky, and drops the type. For
  // example, mode 0100644 of a regular file gives 0644.
  s.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  return s;
}

// futimens expects the access time first and the modification time second.
void to_timespecs(const FileTime& accessed, const FileTime& modified, struct timespec (&ts)[2]) {
  ts[0].tv_sec = static_cast<time_t>(accessed.seconds);
  ts[0].tv_nsec = static_cast<long>(accessed.nanoseconds);
  ts[1].tv_sec = static_cast<time_t>(modified.seconds);
  ts[1].tv_nsec = static_cast<long>(modified.nanoseconds);
}

// Create::never adds no O_CREAT, so a missing file fails with ENOENT. O_EXCL makes a taken name
// fail with EEXIST, and O_TRUNC empties an existing file.
int open_flags(const OpenOptions& options) {
  int flags = options.access == Access::read    ? O_RDONLY
              : options.access == Access::write ? O_WRONLY
                                                : O_RDWR;
  if (options.create == Create::exclusive) flags |= O_CREAT | O_EXCL;
  if (options.create == Create::truncate) flags |= O_CREAT | O_TRUNC;
  return flags;
}

// Returns 0 or the errno value rather than -1, so callers need not read errno afterwards.
int full_fsync(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Some file systems (network shares, FAT on some drivers) refuse F_FULLFSYNC.
#endif
  // Reached on every host other than macOS, and on macOS when F_FULLFSYNC was refused.
  if (::fsync(fd) == 0) return 0;
  return errno;
}

}  // namespace posix

using posix::errno_code;
using posix::last_error;

namespace {

// handle_ holds a descriptor widened from int on POSIX hosts, so narrowing it back loses nothing.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Turns direct transfers on for an open descriptor; false when the file system refuses.
bool enable_direct([[maybe_unused]] int fd) {
#if defined(O_DIRECT)
  // Set after the open rather than in it: a file system that refuses direct I/O may have
  // created the file before refusing, which would leave a file made by an open that failed.
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and
  // O_DIRECT is added to them. A refusal returns false and the file stays cached.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
#elif defined(F_NOCACHE)
  // macOS: F_NOCACHE turns caching off for this descriptor only.
  return ::fcntl(fd, F_NOCACHE, 1) == 0;
#else
  return false;
#endif
}

}  // namespace

// The moved-from File is left with handle -1 and direct_ false, so its destructor closes nothing.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      path_(std::move(other.path_)),
      direct_(std::exchange(other.direct_, false)) {}

// The self-assignment check matters: without it the descriptor would be closed and then kept.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    direct_ = std::exchange(other.direct_, false);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

// direct_ is whatever enable_direct reports, so a file system that refuses direct I/O still yields
// an open, cached File.
File File::adopt(std::intptr_t handle, std::filesystem::path path, Caching caching) {
  File f;
  f.handle_ = handle;
  f.path_ = std::move(path);
  if (caching == Caching::direct) f.direct_ = enable_direct(fd_of(handle));
  return f;
}

File File::open(const std::filesystem::path& path, const OpenOptions& options,
                std::error_code& ec) {
  ec.clear();
  // UniqueFd closes the descriptor on each early return below. The mode 0644 matters only when
  // O_CREAT is set, and the umask applies to it.
  posix::UniqueFd fd(posix::open_fd(path, posix::open_flags(options), 0644));
  if (!fd) {
    ec = last_error();
    return {};
  }
  // Reading opens a folder without complaint here; every other host refuses it.
  struct stat st;
  // Only read-only opens are checked, since the host already refuses to open a folder for writing.
  // If fstat itself fails, the open goes on.
  if (options.access == Access::read && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ec = errno_code(EISDIR);
    return {};
  }
#ifdef POSIX_FADV_SEQUENTIAL
  // An advisory hint whose result is ignored. Offset 0 with length 0 covers the whole file.
  if (options.sequential) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // release() hands the descriptor to the File, so the UniqueFd no longer closes it.
  return adopt(fd.release(), path, options.caching);
}

bool File::is_open() const { return handle_ >= 0; }

// Clears only O_DIRECT and keeps the other flags. It returns true only when it actually switched,
// so a refused transfer is retried once: a second EINVAL finds direct_ false and is reported.
bool File::fall_back_to_cache() {
#if defined(O_DIRECT)
  if (!direct_) return false;
  const int fd = fd_of(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) return false;
  direct_ = false;
  return true;
#else
  // F_NOCACHE refuses no transfer.
  return false;
#endif
}

// ::read may return fewer bytes than asked, so the loop goes on until `size` bytes are read or the
// read returns 0.
std::size_t File::read(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd_of(handle_), out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EINVAL from a direct descriptor means it refused this transfer (its buffer, offset or
      // length). After switching to cached I/O the same range is read again, with `done`
      // unchanged.
      if (errno == EINVAL && fall_back_to_cache()) {
        drop_cache();
        continue;
      }
      throw_os_error(last_error(), path_.string());
    }
    // A read that returns 0 means the end of the file, so the bytes read so far are returned.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::read_at(std::uint64_t offset, void* buffer, std::size_t size,
                          std::error_code& ec) {
  ec.clear();
  // The largest offset that pread takes.
  constexpr auto max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  // Offsets beyond what the host can address lie past the end of any file.
  while (done < size && offset <= max_offset - done) {
    // The loop test is written as offset <= max_offset - done so the sum cannot overflow. It stops
    // before offset + done passes what off_t holds, and the bytes read so far are then returned,
    // as at the end of the file.
    ssize_t n = ::pread(fd_of(handle_), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && fall_back_to_cache()) {
        // What the cache holds of the file may predate the medium's content.
        drop_cache();
        continue;
      }
      // The bytes read before the failure are returned with `ec` set.
      ec = last_error();
      return done;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::size_t File::write_all(const void* data, std::size_t size, std::error_code& ec) {
  ec.clear();
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_of(handle_), in + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `done` is unchanged, so the same bytes are written again through the cache. Unlike reads,
      // no cache is dropped.
      if (errno == EINVAL && fall_back_to_cache()) continue;
      ec = last_error();
      return done;
    }
    // A write that moves nothing and reports no error is treated as a full medium, rather than
    // being looped on forever.
    if (n == 0) {
      ec = errno_code(ENOSPC);
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The same loop as write_all, but positioned with pwrite and throwing instead of returning a
// count.
void File::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_of(handle_), in + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && fall_back_to_cache()) continue;
      throw_os_error(last_error(), path_.string());
    }
    if (n == 0) throw_os_error(errno_code(ENOSPC), path_.string());
    done += static_cast<std::size_t>(n);
  }
}

// fstat works on the open descriptor, so it describes the file that was opened even if its path
// has since been renamed or removed.
FileStatus File::status() const {
  struct stat st;
  if (::fstat(fd_of(handle_), &st) != 0) throw_os_error(last_error(), path_.string());
  return posix::to_status(st);
}

void File::sync(std::error_code& ec) {
  int err = posix::full_fsync(fd_of(handle_));
  ec = err == 0 ? std::error_code() : errno_code(err);
}

// Best effort, so results are ignored. On Linux, DONTNEED with offset 0 and length 0 covers the
// whole file.
void File::drop_cache() {
#ifdef __APPLE__
  ::fcntl(fd_of(handle_), F_NOCACHE, 1);
#else
  ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_DONTNEED);
#endif
}

// SYNC_FILE_RANGE_WRITE starts write-back of the range's dirty pages without waiting for them.
void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  ::sync_file_range(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)offset, (void)length;
#endif
}

// Waits for write-back already in flight, starts any pages still dirty, and waits for those too.
void File::wait_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  ::sync_file_range(
      fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(length),
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#else
  (void)offset, (void)length;
#endif
}

// FALLOC_FL_KEEP_SIZE must accompany PUNCH_HOLE, which is how the file keeps its size.
void File::release_range(std::uint64_t offset, std::uint64_t length, std::error_code& ec) {
  ec.clear();
#if defined(__linux__)
  if (::fallocate(fd_of(handle_), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
    ec = last_error();
  }
#elif defined(F_PUNCHHOLE)
  fpunchhole_t hole{};
  hole.fp_offset = static_cast<off_t>(offset);
  hole.fp_length = static_cast<off_t>(length);
  if (::fcntl(fd_of(handle_), F_PUNCHHOLE, &hole) != 0) ec = last_error();
#else
  (void)offset, (void)length;
  // Hosts with neither call report EOPNOTSUPP, with nothing changed.
  ec = errno_code(EOPNOTSUPP);
#endif
}

void File::set_times(const FileTime& accessed, const FileTime& modified, std::error_code& ec) {
  struct timespec times[2];
  posix::to_timespecs(accessed, modified, times);
  ec = ::futimens(fd_of(handle_), times) == 0 ? std::error_code() : last_error();
}

// Masking drops any file-type bits in `permissions`.
void File::set_permissions(std::uint32_t permissions, std::error_code& ec) {
  ec = ::fchmod(fd_of(handle_), static_cast<mode_t>(permissions & 07777)) == 0 ? std::error_code()
                                                                               : last_error();
}

void File::flush_for_group(std::error_code& ec) {
#ifdef __APPLE__
  // A plain fsync per file; the single F_FULLFSYNC in sync_file_system then empties the drive's
  // cache for all of them.
  ec = ::fsync(fd_of(handle_)) == 0 ? std::error_code() : last_error();
#else
  ec.clear();  // syncfs() at the end of the group covers the file
#endif
}

void File::sync_file_system(std::error_code& ec) {
#ifdef __APPLE__
  // sync() runs full_fsync, which is F_FULLFSYNC here.
  sync(ec);
#else
  ec = ::syncfs(fd_of(handle_)) == 0 ? std::error_code() : last_error();
#endif
}

void File::close(std::error_code& ec) {
  ec.clear();
  if (handle_ < 0) return;
  // The handle is set to -1 before ::close, so the File counts as closed even when close fails,
  // and its destructor does not close it again.
  if (::close(fd_of(std::exchange(handle_, -1))) != 0) ec = last_error();
}

std::optional<std::size_t> copy_in_kernel(File& in, File& out, std::size_t length) {
#ifdef __linux__
  for (;;) {
    // Null offset pointers make copy_file_range read and write at both files' positions and move
    // them on.
    ssize_t n =
        ::copy_file_range(fd_of(in.handle_), nullptr, fd_of(out.handle_), nullptr, length, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    // These errors mean the host cannot copy between these two files here, and nothing was copied,
    // so the caller falls back to a buffer.
    if (err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP) {
      return std::nullopt;
    }
    throw_os_error(errno_code(err), out.path_.string());
  }
#else
  (void)in, (void)out, (void)length;
  return std::nullopt;
#endif
}

}  // namespace tess::platform
