#include "psp/disc_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/errors.hpp"

namespace tess::psp {

std::uint64_t seek_target(std::uint64_t base, std::int64_t offset) {
  if (offset < 0) {
    // The magnitude of any int64, the most negative included, fits in a uint64.
    std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) throw Error("negative seek position");
    return base - back;
  }
  std::uint64_t forward = static_cast<std::uint64_t>(offset);
  if (forward > std::numeric_limits<std::uint64_t>::max() - base) {
    throw Error("seek position out of range");
  }
  return base + forward;
}

ImageFile::ImageFile(const std::filesystem::path& path) : path_(path) {
  const std::string& name = path_.native();
  // open() would stop at the first zero byte and open some other file.
  if (name.find('\0') != std::string::npos) platform::throw_os_error(ENOENT, name);
  fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) platform::throw_os_error(errno, name);
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    platform::throw_os_error(EISDIR, name);
  }
}

ImageFile::~ImageFile() { close(); }

void ImageFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t ImageFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) platform::throw_os_error(errno, path_.native());
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t ImageFile::seek(std::int64_t offset, int whence) {
  std::uint64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : size();
  pos_ = seek_target(base, offset);
  return pos_;
}

std::size_t ImageFile::read_at(std::uint64_t offset, char* dst, std::size_t n) {
  constexpr auto max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t done = 0;
  while (done < n && offset <= max_off - done) {
    ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      platform::throw_os_error(errno, path_.native());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::string ImageFile::read(std::int64_t n) {
  // Sized by what the file holds, never by the count asked for.
  std::uint64_t end = size();
  std::uint64_t want = pos_ >= end ? 0 : end - pos_;
  if (n >= 0 && static_cast<std::uint64_t>(n) < want) want = static_cast<std::uint64_t>(n);
  std::string out(static_cast<std::size_t>(want), '\0');
  out.resize(read_at(pos_, out.data(), out.size()));
  pos_ += out.size();
  return out;
}

}  // namespace tess::psp
