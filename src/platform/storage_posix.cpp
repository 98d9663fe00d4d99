/*
 * Implements the storage calls for macOS and Linux, choosing each system call at compile time by
 * __linux__, __APPLE__ or a feature macro, with stubs where a host lacks the call. Results are 0
 * or an errno value (kernel_copy gives -1 with errno set), and the attribute copies ignore
 * failures. copy_file_attributes and copy_times_and_mode share file_times() for the stat time
 * fields; the former ends with copy_file_flags, which the caller of the latter runs later by path.
 */
#include "platform/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace tess::platform {

void drop_cached_pages(int fd) {
#ifdef __APPLE__
  ::fcntl(fd, F_NOCACHE, 1);
#else
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
}

long long kernel_copy(int in, int out, std::size_t length) {
#ifdef __linux__
  // Null offset pointers make the kernel read and write at each descriptor's own file offset and
  // move both on.
  return ::copy_file_range(in, nullptr, out, nullptr, length, 0);
#else
  (void)in, (void)out, (void)length;
  // ENOSYS is among the errors kernel_copy_unsupported() accepts, so callers fall back to a
  // buffered copy on these hosts.
  errno = ENOSYS;
  return -1;
#endif
}

bool kernel_copy_unsupported(int err) {
  // EXDEV covers files on different file systems; the rest cover file systems or file types the
  // kernel copy cannot serve. ENOTSUP and EOPNOTSUPP are both listed since some hosts give them
  // different values.
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

// Waiting before and after the write request makes this return only once the range's dirty pages
// have reached the device; the result is ignored.
void wait_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  ::sync_file_range(
      fd, static_cast<off_t>(offset), static_cast<off_t>(length),
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

int release_range(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  // PUNCH_HOLE must be combined with KEEP_SIZE, so the file's size stays the same even when the
  // range reaches past its end.
  int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length));
  return rc == 0 ? 0 : errno;
#elif defined(F_PUNCHHOLE)
  // Zero-initialised so any field besides offset and length is zero.
  fpunchhole_t hole{};
  hole.fp_offset = static_cast<off_t>(offset);
  hole.fp_length = static_cast<off_t>(length);
  return ::fcntl(fd, F_PUNCHHOLE, &hole) == 0 ? 0 : errno;
#else
  (void)fd, (void)offset, (void)length;
  return EOPNOTSUPP;
#endif
}

int flush_for_group(int fd) {
#ifdef __APPLE__
  return ::fsync(fd) == 0 ? 0 : errno;
#else
  (void)fd;  // syncfs() at the end of the group covers the file
  return 0;
#endif
}

int sync_file_system(int fd) {
#ifdef __APPLE__
  return full_fsync(fd);
#else
  return ::syncfs(fd) == 0 ? 0 : errno;
#endif
}

namespace {

// times[0] gets the access time and times[1] the modification time, the order utimensat() and
// futimens() take.
void file_times(const struct stat& st, struct timespec (&times)[2]) {
#ifdef __APPLE__
  times[0] = st.st_atimespec;
  times[1] = st.st_mtimespec;
#else
  times[0] = st.st_atim;
  times[1] = st.st_mtim;
#endif
}

}  // namespace

void copy_file_attributes(const struct stat& st, const std::filesystem::path& path) {
  struct timespec times[2];
  file_times(st, times);
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  ::chmod(path.c_str(), st.st_mode & 07777);
  // Flags go last, since an immutable flag would refuse the time and mode changes above.
  copy_file_flags(st, path);
}

void copy_times_and_mode(const struct stat& st, int fd, mode_t current_mode) {
  struct timespec times[2];
  file_times(st, times);
  ::futimens(fd, times);
  // Only the 07777 bits (permissions, setuid, setgid, sticky) are compared and set; the file type
  // bits of st_mode are dropped.
  if ((current_mode & 07777) != (st.st_mode & 07777)) ::fchmod(fd, st.st_mode & 07777);
}

void copy_file_flags(const struct stat& st, const std::filesystem::path& path) {
#ifdef __APPLE__
  // Last, since a flag such as UF_IMMUTABLE would refuse any change after it.
  ::chflags(path.c_str(), st.st_flags);
#else
  (void)st;
  (void)path;
#endif
}

}  // namespace tess::platform
