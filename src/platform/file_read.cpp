#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.hpp"

namespace tess::platform {

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path.native());
#ifdef __APPLE__
  const struct timespec& m = st.st_mtimespec;
#else
  const struct timespec& m = st.st_mtim;
#endif
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(m.tv_sec) * 1'000'000'000 + m.tv_nsec};
}

InputFile::InputFile(const std::filesystem::path& path) : path_(path) {
  const std::string& name = path_.native();
  if (name.find('\0') != std::string::npos) throw_os_error(ENOENT, name);
  fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_os_error(errno, name);
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw_os_error(EISDIR, name);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::read(char* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd_, dst + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path_.native());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace tess::platform
