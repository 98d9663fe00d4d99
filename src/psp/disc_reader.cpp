/*
 * Supplies the seek arithmetic shared by disc readers and the plain-file reader. ImageFile keeps
 * its position in `pos_` and reads through the offset-based `read_at`, so `seek` and `read` only
 * move that counter and never the file handle.
 */
#include "psp/disc_reader.hpp"

#include <limits>

#include "platform/errors.hpp"

namespace tess::psp {

// Example: base 10, offset -4 gives back = 3 + 1 = 4 and position 6; offset -11 from base 10
// throws.
std::uint64_t seek_target(std::uint64_t base, std::int64_t offset) {
  if (offset < 0) {
    // The magnitude of any int64, the most negative included, fits in a uint64.
    std::uint64_t back = static_cast<std::uint64_t>(-(offset + 1)) + 1;
    if (back > base) throw Error("negative seek position");
    return base - back;
  }
  std::uint64_t forward = static_cast<std::uint64_t>(offset);
  // The overflow test subtracts rather than adds, so the sum is never formed when it would wrap:
  // base max - 5 with offset 10 throws.
  if (forward > std::numeric_limits<std::uint64_t>::max() - base) {
    throw Error("seek position out of range");
  }
  return base + forward;
}

ImageFile::ImageFile(const std::filesystem::path& path)
    : path_(path), file_(platform::File::open(path)) {}

ImageFile::~ImageFile() = default;

void ImageFile::close() { file_ = platform::File(); }

std::uint64_t ImageFile::size() const { return file_.status().size; }

std::uint64_t ImageFile::seek(std::int64_t offset, int whence) {
  // Example: at position 100, seek(-20, 1) lands on 80; with a 1000-byte image, seek(-20, 2) lands
  // on 980.
  std::uint64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : size();
  pos_ = seek_target(base, offset);
  return pos_;
}

std::size_t ImageFile::read_at(std::uint64_t offset, char* dst, std::size_t n) {
  return file_.read_at(offset, dst, n);
}

std::string ImageFile::read(std::int64_t n) {
  // Sized by what the file holds, never by the count asked for.
  std::uint64_t end = size();
  // A position at or past the end yields an empty string instead of an underflowing count.
  std::uint64_t want = pos_ >= end ? 0 : end - pos_;
  if (n >= 0 && static_cast<std::uint64_t>(n) < want) want = static_cast<std::uint64_t>(n);
  std::string out(static_cast<std::size_t>(want), '\0');
  // The string is cut to what `read_at` returned, so a file that shrank since `size()` gives fewer
  // bytes, and `pos_` advances only by those.
  out.resize(read_at(pos_, out.data(), out.size()));
  pos_ += out.size();
  return out;
}

}  // namespace tess::psp
