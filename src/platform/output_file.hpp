// A file that a long write builds beside its target before it takes the target's name: created
// afresh, written at the end or at an offset, streamed to the medium while it grows, flushed,
// closed, then renamed over the target with the target's folder flushed after. Failures are
// the system's own (NotFound for a missing path, Error otherwise, with the platform's
// description and the path concerned).
//
// An OutputFile belongs to one thread at a time. It owns its File and closes it when it goes
// out of scope; it never removes its file by itself: the writer decides what a failure
// leaves (remove_quietly).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/file.hpp"

namespace tess::platform {

class OutputFile {
 public:
  // Creates `path` for writing, its folder first when that is missing. A file already at
  // `path` is a stale one: it is removed and the file created afresh, never written into.
  explicit OutputFile(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept = default;
  OutputFile& operator=(OutputFile&& other) noexcept = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Appends `data` at the end of what was appended so far.
  void append(std::string_view data);
  // Writes `data` at `offset` without moving the end of the appended bytes.
  void write_at(std::uint64_t offset, std::string_view data);
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }

  // Starts the bytes appended since the last call on their way to the medium, and waits
  // until all but the last `lag` bytes have got there: the final flush then has at most
  // about `lag` bytes left to do, and a writer that keeps ahead of the medium by less than
  // that never waits. Failures show at `sync`.
  void stream_to_medium(std::uint64_t lag);

  // Flushes the file to stable storage (the medium itself on macOS).
  void sync();
  // Closes the file, reporting the failures that some file systems give only here.
  void close();
  // Closes the file and ignores every failure: for a file about to be removed.
  void abandon() noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  File file_;
  std::uint64_t size_ = 0;
  std::uint64_t started_ = 0;  // appended bytes before this offset are on their way
  std::uint64_t waited_ = 0;   // appended bytes before this offset have reached the medium
};

// Renames `from` over `to` in one atomic step, then flushes `to`'s folder so that the new name
// survives a power loss. A folder that the file system cannot flush is left as it is; any
// other failure of that flush is thrown with the file already under its new name.
void rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file, ignoring every failure (the file may be gone already).
void remove_quietly(const std::filesystem::path& path) noexcept;

}  // namespace tess::platform
