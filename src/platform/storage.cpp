#include "platform/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs.hpp"

namespace tess::platform {

void drop_cached_pages(int fd) {
#ifdef __APPLE__
  ::fcntl(fd, F_NOCACHE, 1);
#else
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
}

int sync_files(std::span<const int> fds) {
  // One descriptor per file system is enough for the file-system-wide flush.
  std::vector<dev_t> devices;
  std::vector<int> per_device;
  for (int fd : fds) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
#ifdef __APPLE__
    if (::fsync(fd) != 0) return errno;
#endif
    bool seen = false;
    for (dev_t d : devices) seen = seen || d == st.st_dev;
    if (!seen) {
      devices.push_back(st.st_dev);
      per_device.push_back(fd);
    }
  }
  for (int fd : per_device) {
#ifdef __APPLE__
    if (int err = full_fsync(fd)) return err;
#else
    // The descriptors were opened before their files were written, so syncfs() also reports
    // write-back failures that happened before this call.
    if (::syncfs(fd) != 0) return errno;
#endif
  }
  return 0;
}

void copy_file_attributes(const struct stat& st, const std::filesystem::path& path) {
#ifdef __APPLE__
  struct timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
  struct timespec times[2] = {st.st_atim, st.st_mtim};
#endif
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  ::chmod(path.c_str(), st.st_mode & 07777);
#ifdef __APPLE__
  // Last, since a flag such as UF_IMMUTABLE would refuse the changes above.
  ::chflags(path.c_str(), st.st_flags);
#endif
}

}  // namespace tess::platform
