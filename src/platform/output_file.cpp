// OutputFile over File and the path operations of fs.hpp, the same on every host.
#include "platform/output_file.hpp"

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {

namespace {

// Opens with exclusive creation and retries at most twice: once after making a missing folder,
// once after removing a file already there. Any error left after that is thrown with the path.
File create_fresh(const fs::path& path) {
  const OpenOptions options{.access = Access::write, .create = Create::exclusive};
  std::error_code ec;
  File f = File::open(path, options, ec);
  if (ec == std::errc::no_such_file_or_directory && path.has_parent_path()) {
    make_dirs(path.parent_path());
    f = File::open(path, options, ec);
  }
  if (ec == std::errc::file_exists) {
    // Removed rather than truncated: some file systems refuse truncation on opening.
    std::error_code ignored;
    remove_file(path, ignored);
    f = File::open(path, options, ec);
  }
  if (ec) throw_os_error(ec, utf8_of(path));
  return f;
}

}  // namespace

OutputFile::OutputFile(const fs::path& path) : path_(path), file_(create_fresh(path)) {}

// append writes at size_ and then advances it; write_at never moves size_.
void OutputFile::append(std::string_view data) {
  write_at(size_, data);
  size_ += data.size();
}

void OutputFile::write_at(std::uint64_t offset, std::string_view data) {
  file_.write_at(offset, data.data(), data.size());
}

// With size_ = 10 MiB, lag = 4 MiB and both marks at 0, bytes [0, 10 MiB) are started and [0, 6
// MiB) are waited for. started_ becomes 10 MiB and waited_ becomes 6 MiB.
void OutputFile::stream_to_medium(std::uint64_t lag) {
  if (size_ > started_) {
    file_.start_writeback(started_, size_ - started_);
    started_ = size_;
  }
  // Testing size_ > lag first keeps the unsigned subtraction from wrapping.
  if (size_ > lag && size_ - lag > waited_) {
    file_.wait_writeback(waited_, size_ - lag - waited_);
    waited_ = size_ - lag;
  }
}

void OutputFile::sync() { file_.sync(); }

void OutputFile::close() { file_.close(); }

void OutputFile::abandon() noexcept {
  std::error_code ignored;
  file_.close(ignored);
}

void rename_into_place(const fs::path& from, const fs::path& to) {
  rename_over(from, to);
  // A bare file name lives in the current folder, so "." is flushed.
  sync_folder(to.has_parent_path() ? to.parent_path() : fs::path("."));
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  remove_file(path, ignored);
}

}  // namespace tess::platform
