// Every plain file copy of the system: chunked copies into a temporary file beside the
// target, flushed to stable storage, optionally verified by SHA-256, then renamed over the
// target in one step; copies of many files at once, flushed in groups; and the merge of a
// whole folder tree onto another folder.
// All run on the caller's thread and call the callback there. Each copy holds its target
// (psp/writers.hpp) from before its temporary file is created until it is in place, so a
// second copy to a target that another job is writing fails with "{name} is being written
// by another job" and never touches that job's temporary file; a temporary file found
// beside a target is a stale one and is replaced, never written into. A path holding a NUL
// names no file (NotFound).
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/stop.hpp"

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

// One copy of a list given to copy_files.
struct FilePair {
  std::filesystem::path src;
  std::filesystem::path dst;
};

// A file found by list_files.
struct ListedFile {
  std::filesystem::path path;
  std::string rel;  // relative to the listed folder, "/"-separated
  std::uint64_t size = 0;
};

// Copies `src` to `dst` (creating dst's folders) through "{dst}.tstmp", flushed to stable
// storage before the rename. With `verify`, the source is read again and the copy read back
// from the medium, and their SHA-256 digests must match. Throws NotFound for a missing
// source, Error("Verification failed for {name}") on a digest mismatch or an unreadable
// file while hashing, Error for I/O failures, and Cancelled when `stop` is asked for (it is
// checked before every chunk copied or hashed); on every failure the target is left as it
// was and the temporary file is removed. `verifying`, when set, is called once the copy is
// on stable storage and just before both files are read again, so a caller can tell that
// this step, which has no chunk progress of its own, is under way.
CopyResult copy_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const CopyProgress& progress_cb = nullptr, bool verify = false,
                     std::uint64_t base_done = 0, std::uint64_t grand_total = 0,
                     std::stop_token stop = {}, const std::function<void()>& verifying = nullptr);

// What copy_files throws when stopped: the first `in_place` files of its list are in place,
// the one being written when the stop came is not (its target as it was, its temporary
// file gone), and the rest were not started.
class CopyStopped : public Cancelled {
 public:
  explicit CopyStopped(std::size_t files_in_place) : in_place(files_in_place) {}
  std::size_t in_place;
};

// What merge_tree throws when stopped: `done` holds the files in place, with `bytes` their
// sizes.
class MergeStopped : public Cancelled {
 public:
  explicit MergeStopped(MergeResult done_files) : done(std::move(done_files)) {}
  MergeResult done;
};

// Copies each source to its target in list order (creating the targets' folders), never
// verified, each through "{dst}.tstmp". The copies are flushed to stable storage in groups,
// each of them before any is renamed into place, which costs far less than one flush per
// file when there are many. The callback gets, for each chunk, (bytes of this file so far,
// the file's size, the bytes of the earlier files + bytes of this file so far, grand_total);
// the earlier files count with the sizes read when their copies began. The first file that
// fails ends the copy with its failure, as copy_file would fail for it (its target as it was
// and its temporary file gone); the files before it are in place, the ones after it
// untouched. Returns the bytes copied, counted as the callback counts them. A stop asked for
// through `stop` is seen between chunks and throws CopyStopped.
std::uint64_t copy_files(const std::vector<FilePair>& files,
                         const CopyProgress& progress_cb = nullptr, std::uint64_t grand_total = 0,
                         std::stop_token stop = {});

// Every regular file below `dir`, links to files included and linked folders not entered,
// hidden names too, in the order the file system lists each folder, with its size now.
// A missing `dir`, or one that is a file, gives none.
std::vector<ListedFile> list_files(const std::filesystem::path& dir);

// Copies every file below `src_dir` (hidden ones and links to files included; linked
// folders are not entered) to the same relative path below `dst_dir`: merge_files over
// list_files. A missing `src_dir`, or one that is a file, merges nothing. A stop asked for
// through `stop` throws MergeStopped with the files in place.
MergeResult merge_tree(const std::filesystem::path& src_dir, const std::filesystem::path& dst_dir,
                       const CopyProgress& progress_cb = nullptr, std::stop_token stop = {});

// merge_tree for files already listed (by list_files, less any the caller leaves out): each
// copied to its `rel` below `dst_dir`; `bytes` is the sum of the listed sizes.
MergeResult merge_files(std::vector<ListedFile> listed, const std::filesystem::path& dst_dir,
                        const CopyProgress& progress_cb = nullptr, std::stop_token stop = {});

// SHA-256 of a file's content as 64 lower-case hex digits.
std::string sha256(const std::filesystem::path& path);

}  // namespace tess::psp::transfer

namespace tess::psp::transfer {

// Moves a file: a rename when both paths are on one volume, otherwise a copy (data,
// permission bits, times) that is flushed to stable storage before the source is deleted,
// so that a power loss leaves the file in one place or both, never in neither. A copy that
// fails leaves the source in place and no partial target. Throws NotFound for a missing
// source, Error otherwise, and Cancelled when `stop` is asked for during such a copy (the
// source in place, no target).
void move_file(const std::filesystem::path& src, const std::filesystem::path& dst,
               std::stop_token stop = {});

}  // namespace tess::psp::transfer
