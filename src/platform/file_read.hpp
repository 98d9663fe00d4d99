// Reading whole files front to back, and the stamp (size and modification time) by which a
// result worked out from a file's bytes is known to be still good.
//
// An InputFile belongs to one thread at a time and closes its file when it goes out of
// scope. Failures throw NotFound for a missing path and Error otherwise, with the
// platform's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/file.hpp"

namespace tess::platform {

// What says whether a file changed: its size and its modification time in nanoseconds since
// the UNIX epoch (as fine as the file system keeps it). Symbolic links are followed.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

// A file opened read-only for one read from its start to its end; the host is told so, so
// that it reads ahead.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `n` bytes into `dst`; fewer only at the end of the file (0 there).
  std::size_t read(char* dst, std::size_t n);

 private:
  File file_;
};

}  // namespace tess::platform
