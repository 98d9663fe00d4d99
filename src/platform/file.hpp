// Open files: the handle through which every read and write of the system's own goes, and the
// status that a file or a path reports.
//
// A File owns the host's handle of one open file (a descriptor on POSIX hosts), closes it when
// it goes out of scope, and is moved, never copied; the host's handle never shows outside
// src/platform/. One implementation file per host sits beside this header (file_posix.cpp,
// file_windows.cpp: a HANDLE from CreateFileW, opened with every sharing mode, so that
// another opener may read, write, rename or remove the file as on POSIX hosts).
//
// Threads: a File belongs to one thread at a time, with one exception: read_at and
// release_range may run on two threads at once (one reads the next range while the other
// gives back the space of the range before).
//
// Errors: the members without a std::error_code parameter throw NotFound when a path does not
// exist and Error otherwise, with the platform's description and the file's path; those with
// one report the host's error there instead and do not throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace tess::platform {

enum class FileKind { regular, folder, symlink, other };

// What a listed name is, for the listings of folders.hpp and card_root.hpp (only the card's,
// which never follows a link, reports `link`).
enum class EntryKind { file, folder, link, other };

// A time stamp of a file: seconds since the UNIX epoch (rounded down) and the nanoseconds
// after them.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // Whole seconds, rounded toward zero (as a signed count of seconds since the epoch).
  std::int64_t whole_seconds() const {
    return seconds < 0 && nanoseconds > 0 ? seconds + 1 : seconds;
  }
};

struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // the file system that holds the file
  FileTime accessed;
  FileTime modified;
  std::uint32_t permissions = 0;  // the permission bits (07777 of the mode on POSIX hosts)
  std::uint32_t flags = 0;        // the file's flags where the file system keeps them, else 0
};

// Whether a status describes what a symbolic link points to, or the link itself.
enum class Links { follow, no_follow };

enum class Access { read, write, read_write };

enum class Create {
  never,      // the file must exist
  exclusive,  // a new file: fails with std::errc::file_exists when the name is taken
  truncate,   // a new file, or the one there emptied
};

enum class Caching {
  normal,
  // Reads and writes go past the host's cache where the host and the file system allow it
  // (O_DIRECT on Linux, F_NOCACHE on macOS, FILE_FLAG_NO_BUFFERING with
  // FILE_FLAG_WRITE_THROUGH on Windows), so that reads come from the medium and writes
  // go to it without filling memory. Such transfers need buffers from io_buffer(), and
  // offsets and lengths that are multiples of IO_ALIGNMENT. A file system that refuses opens
  // the file cached; a read or write that it refuses to do directly (for its length, say) is
  // done through the cache, and the file stays cached from then on. direct() tells which.
  direct,
};

struct OpenOptions {
  Access access = Access::read;
  Create create = Create::never;
  Caching caching = Caching::normal;
  // The file is read once from its start to its end: the host is told so, so that it reads
  // ahead (POSIX_FADV_SEQUENTIAL, FILE_FLAG_SEQUENTIAL_SCAN).
  bool sequential = false;
};

// The alignment of memory, offsets and lengths for direct transfers; a multiple of the
// sector size of every medium the system writes to.
inline constexpr std::size_t IO_ALIGNMENT = 4096;

struct FreeIoBuffer {
  void operator()(unsigned char* p) const;
};
using IoBuffer = std::unique_ptr<unsigned char[], FreeIoBuffer>;

// `size` bytes aligned to IO_ALIGNMENT (uninitialised). Throws std::bad_alloc.
IoBuffer io_buffer(std::size_t size);

class File {
 public:
  // No file; is_open() is false.
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file; a failure then is not reported (call close() to see it).
  ~File();

  // Opens `path` as `options` say. New files are readable by everyone and writable by their
  // owner (0644 before the umask on POSIX hosts). A folder is refused (EISDIR). A path that
  // holds a NUL names no file (NotFound).
  static File open(const std::filesystem::path& path, const OpenOptions& options = {});
  // The same without throwing: a File that is not open, and `ec` set.
  static File open(const std::filesystem::path& path, const OpenOptions& options,
                   std::error_code& ec);

  bool is_open() const;
  const std::filesystem::path& path() const { return path_; }
  // Whether reads and writes go past the host's cache now (see Caching::direct).
  bool direct() const { return direct_; }

  // Reads from the file position until `size` bytes are read or the file ends, and moves
  // the position on; returns the bytes read, fewer only at the end of the file.
  std::size_t read(void* buffer, std::size_t size);
  // Reads up to `size` bytes at `offset` without using the file position; fewer only at the
  // end of the file (none from an offset at or past it). POSIX hosts leave the position
  // where it was; on Windows a positioned read moves it past the bytes read, so a caller
  // never mixes read() and read_at() on one File.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size);
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size, std::error_code& ec);

  // Writes all of `size` bytes at the file position, which moves on.
  void write_all(const void* data, std::size_t size);
  // The same without throwing: returns the bytes written before `ec` was set (a full medium
  // is std::errc::no_space_on_device).
  std::size_t write_all(const void* data, std::size_t size, std::error_code& ec);

  // Writes all of `size` bytes at `offset`, without using the file position (which moves on
  // Windows, as for read_at).
  void write_at(std::uint64_t offset, const void* data, std::size_t size);

  FileStatus status() const;

  // Forces the file's data and size to stable storage: F_FULLFSYNC on macOS (fsync alone does
  // not reach the medium there; file systems that refuse it get fsync), FlushFileBuffers on
  // Windows, fsync elsewhere. A handle open only for reading may be flushed too (on Windows
  // through a second handle for writing, which FlushFileBuffers needs).
  void sync();
  void sync(std::error_code& ec);

  // Makes later reads come from the medium rather than the host's cache. Call it after
  // sync(): Linux drops the file's (then clean) cached pages; macOS turns caching off for this
  // handle. Best effort: file systems that keep files only in memory ignore it. Windows has no
  // way to drop one file's cached pages, and does nothing here: reads come from the medium
  // there only through a file opened with Caching::direct.
  void drop_cache();

  // Streams a large file to the medium while it is written, so that the final sync() has
  // little left to do and the cache does not fill with dirty pages: start_writeback() after
  // each written range, wait_writeback() on the range before it. Linux: sync_file_range();
  // elsewhere nothing (the final flush does it all). Failures show at the final flush.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  void wait_writeback(std::uint64_t offset, std::uint64_t length);

  // Gives the file system back the space of `length` bytes from `offset` on, which the
  // caller no longer needs: the range becomes a hole that reads as zeros, and the file keeps
  // its size. Linux: fallocate(FALLOC_FL_PUNCH_HOLE); macOS: F_PUNCHHOLE; Windows: the file is
  // marked sparse (FSCTL_SET_SPARSE) and the range zeroed (FSCTL_SET_ZERO_DATA), which gives a
  // sparse file's space back. Needs a file open for writing. On failure
  // (std::errc::operation_not_supported on file systems without holes, such as FAT) nothing
  // changed.
  void release_range(std::uint64_t offset, std::uint64_t length, std::error_code& ec);

  // Sets the file's access and modification times, and its permission bits, through the
  // handle (no path is looked up).
  void set_times(const FileTime& accessed, const FileTime& modified, std::error_code& ec);
  void set_permissions(std::uint32_t permissions, std::error_code& ec);

  // A grouped flush, far faster than one sync() per file when a merge writes thousands of
  // small files. Call flush_for_group() on each written file before closing it, and end the
  // group with sync_file_system() on a file of that file system that was opened before the
  // group's first write: on Linux one syncfs(), which also reports write-back failures since
  // that file was opened; on macOS an fsync() of each file and one F_FULLFSYNC, which empties
  // the drive's cache. Windows flushes a whole volume only for administrators, so there each
  // file is flushed (FlushFileBuffers) in flush_for_group(), and sync_file_system() flushes
  // the one file it is called on: no faster than one flush per file, but as safe.
  void flush_for_group(std::error_code& ec);
  void sync_file_system(std::error_code& ec);

  // Closes the file and reports the failure that some file systems give only at close. The
  // file is closed afterwards either way.
  void close();
  void close(std::error_code& ec);

 private:
  friend std::optional<std::size_t> copy_in_kernel(File& in, File& out, std::size_t length);
  friend class CardFolder;

  // Takes over the host's open handle of `path`, with direct transfers turned on when
  // `caching` asks for them and the file system allows.
  static File adopt(std::intptr_t handle, std::filesystem::path path, Caching caching);

  // Turns direct transfers off after the file system refused one (see Caching::direct).
  bool fall_back_to_cache();

  // The host's handle: a descriptor on POSIX hosts, a HANDLE on Windows; -1 for none on both
  // (INVALID_HANDLE_VALUE is -1).
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
  bool direct_ = false;
};

// Copies up to `length` bytes from `in`'s position to `out`'s, both moving on, inside the host
// without passing them through this process: copy_file_range() on Linux. Returns the bytes
// copied (0 at the end of `in`), or none when the host cannot copy between these two files
// (nothing was copied then, and the caller copies through a buffer; always so on Windows,
// whose copy calls work on paths, not on open files). Throws Error with `out`'s
// path on any other failure.
std::optional<std::size_t> copy_in_kernel(File& in, File& out, std::size_t length);

}  // namespace tess::platform
