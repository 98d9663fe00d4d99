// Every plain file copy of the system: chunked copies into a temporary file beside the
// target, flushed to stable storage, optionally verified by SHA-256, then renamed over the
// target in one step; and the merge of a whole folder tree onto another folder.
// Both run on the caller's thread and call the callback there. No shared state.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess::psp::transfer {

inline constexpr std::size_t CHUNK = 4 * 1024 * 1024;

// Called after every chunk written: (bytes of this file so far, the file's size,
// base_done + bytes of this file so far, grand_total).
using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t size,
                                        std::uint64_t overall_done, std::uint64_t grand_total)>;

struct CopyResult {
  std::string src;
  std::string dst;
  std::uint64_t size = 0;        // the source's size, read before copying began
  std::optional<bool> verified;  // null when no verification was asked for
};
BOOST_DESCRIBE_STRUCT(CopyResult, (), (src, dst, size, verified))

struct MergeResult {
  std::vector<std::string> copied;  // paths relative to the source folder, "/"-separated
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // the listed total
};
BOOST_DESCRIBE_STRUCT(MergeResult, (), (copied, count, bytes))

// Copies `src` to `dst` (creating dst's folders) through "{dst}.tstmp", flushed to stable
// storage before the rename. With `verify`, the source is read again and the copy read back
// from the medium, and their SHA-256 digests must match. Throws NotFound for a missing
// source, Error("Verification failed for {name}") on a digest mismatch or an unreadable
// file while hashing, Error for I/O failures; on every failure the target is left as it was
// and the temporary file is removed.
CopyResult copy_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const CopyProgress& progress_cb = nullptr, bool verify = false,
                     std::uint64_t base_done = 0, std::uint64_t grand_total = 0);

// Copies every file below `src_dir` (hidden ones and links to files included; linked
// folders are not entered) to the same relative path below `dst_dir`, never verified.
// Copies are flushed to stable storage in groups, each before any of them is renamed into
// place. The first file that fails ends the merge with its failure; the files before it are
// in place. A missing `src_dir`, or one that is a file, merges nothing.
MergeResult merge_tree(const std::filesystem::path& src_dir, const std::filesystem::path& dst_dir,
                       const CopyProgress& progress_cb = nullptr);

// SHA-256 of a file's content as 64 lower-case hex digits.
std::string _sha256(const std::filesystem::path& path);

}  // namespace tess::psp::transfer
