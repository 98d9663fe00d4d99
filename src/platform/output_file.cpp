#include "platform/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/storage.hpp"

namespace tess::platform {

namespace {

constexpr int CREATE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;

int create_fresh(const fs::path& path) {
  if (has_nul(path.native())) throw_os_error(ENOENT, path.string());
  int fd = ::open(path.c_str(), CREATE_FLAGS, 0666);
  if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
    make_dirs(path.parent_path());
    fd = ::open(path.c_str(), CREATE_FLAGS, 0666);
  }
  if (fd < 0 && errno == EEXIST) {
    // Removed rather than truncated: some file systems refuse truncation on opening.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), CREATE_FLAGS, 0666);
  }
  if (fd < 0) throw_os_error(errno, path.string());
  return fd;
}

}  // namespace

OutputFile::OutputFile(const fs::path& path) : path_(path), fd_(create_fresh(path)) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      started_(other.started_),
      waited_(other.waited_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    started_ = other.started_;
    waited_ = other.waited_;
  }
  return *this;
}

void OutputFile::append(std::string_view data) {
  write_at(size_, data);
  size_ += data.size();
}

void OutputFile::write_at(std::uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path_.string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

void OutputFile::stream_to_medium(std::uint64_t lag) {
  if (size_ > started_) {
    start_writeback(fd_, started_, size_ - started_);
    started_ = size_;
  }
  if (size_ > lag && size_ - lag > waited_) {
    wait_writeback(fd_, waited_, size_ - lag - waited_);
    waited_ = size_ - lag;
  }
}

void OutputFile::sync() {
  if (int err = full_fsync(fd_)) throw_os_error(err, path_.string());
}

void OutputFile::close() {
  if (fd_ < 0) return;
  if (::close(std::exchange(fd_, -1)) != 0) throw_os_error(errno, path_.string());
}

void OutputFile::abandon() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void rename_into_place(const fs::path& from, const fs::path& to) {
  if (has_nul(to.native())) throw_os_error(ENOENT, to.string());
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, to.string());
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, dir.string());
  int err = full_fsync(fd);
  ::close(fd);
  // FAT on some systems cannot flush a folder; the file's own flush is then all there is.
  if (err != 0 && err != EINVAL && err != ENOTSUP && err != EBADF) {
    throw_os_error(err, dir.string());
  }
}

void remove_quietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace tess::platform
