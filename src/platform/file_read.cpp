// Whole-file reads over File, the same on every host.
#include "platform/file_read.hpp"

#include "platform/fs.hpp"

namespace tess::platform {

FileStamp file_stamp(const std::filesystem::path& path) {
  const FileStatus st = file_status(path, Links::follow);
  return {st.size, st.modified.seconds * 1'000'000'000 + st.modified.nanoseconds};
}

InputFile::InputFile(const std::filesystem::path& path)
    : file_(File::open(path, {.access = Access::read, .sequential = true})) {}

std::size_t InputFile::read(char* dst, std::size_t n) { return file_.read(dst, n); }

}  // namespace tess::platform
