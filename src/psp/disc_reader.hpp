// The disc reader: random access to the bytes of a disc image, whatever its storage. A plain
// image file (`ImageFile`) and a compressed one (`CsoReader`, cso_read.hpp) both provide it, so
// the ISO 9660 reader never needs to know which it has.
//
// A reader belongs to one thread at a time. It owns its open file and closes it when it goes
// out of scope or at `close`; it is not used after `close`. Failures of the file itself
// (NotFound for a missing path, Error otherwise) pass to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file.hpp"

namespace tess::psp {

class DiscReader {
 public:
  virtual ~DiscReader() = default;

  // Sets the position and returns it. whence 0: `offset` is absolute; 1: relative to the
  // current position; any other value: relative to the end of the image. A position past
  // the end is allowed (reads there return nothing); a negative one throws Error.
  virtual std::uint64_t seek(std::int64_t offset, int whence = 0) = 0;
  virtual std::uint64_t tell() const = 0;
  // Up to `n` bytes from the position, which advances by the number returned; fewer only
  // where the image ends. A negative `n` reads to the end of the image.
  virtual std::string read(std::int64_t n = -1) = 0;
  // Closes the file; a failure while closing is ignored.
  virtual void close() = 0;
};

// The new position for a seek from `base` by `offset`. Throws Error when it would be
// negative or beyond what 64 bits hold.
std::uint64_t seek_target(std::uint64_t base, std::int64_t offset);

// A plain image file, opened read-only. Also the file beneath `CsoReader`, which reads it
// by offset through `read_at`.
class ImageFile final : public DiscReader {
 public:
  // Opens the file. Throws NotFound when it does not exist, Error when it cannot be opened.
  explicit ImageFile(const std::filesystem::path& path);
  ~ImageFile() override;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  std::uint64_t seek(std::int64_t offset, int whence = 0) override;
  std::uint64_t tell() const override { return pos_; }
  std::string read(std::int64_t n = -1) override;
  void close() override;

  // Reads up to `n` bytes at `offset` into `dst` without moving the position; returns the
  // number read, fewer only at the end of the file.
  std::size_t read_at(std::uint64_t offset, char* dst, std::size_t n);
  // The file's size as it stands now.
  std::uint64_t size() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::File file_;
  std::uint64_t pos_ = 0;
};

}  // namespace tess::psp
