// The storage calls of the copy engine that differ between macOS and Linux: reading a file
// back from the medium rather than from memory, flushing a group of written files to stable
// storage at once, and copying a file's times, permission bits and flags. Stateless; any
// thread. These work on POSIX descriptors and are built for macOS and Linux only
// (storage_posix.cpp); File offers the same calls on every host, Windows included.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tess::platform {

// Makes later reads through `fd` come from the medium instead of the page cache. Call it
// after the file was flushed: Linux drops the file's (then clean) cached pages with
// posix_fadvise(POSIX_FADV_DONTNEED); macOS turns caching off for this descriptor
// (F_NOCACHE). Best effort: file systems that keep files only in memory ignore it.
void drop_cached_pages(int fd);

// Copies up to `length` bytes from `in` to `out`, each at its file offset (which moves on),
// inside the kernel, without passing them through this process: copy_file_range() on Linux.
// Returns the bytes copied (0 at the end of `in`) or -1 with errno set; see
// kernel_copy_unsupported() for the errors that mean it cannot serve these two files.
long long kernel_copy(int in, int out, std::size_t length);
// Whether `err` from kernel_copy() means "copy through a buffer instead" (always on macOS).
bool kernel_copy_unsupported(int err);

// Streams a large file to the medium while it is written, so that the final flush has little
// left to do and the page cache does not fill with dirty pages: start_writeback() after each
// written range, wait_writeback() on the range before it. Linux: sync_file_range(); elsewhere
// nothing (the final flush does it all). Failures show at the final flush.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
void wait_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Gives the file system back the space of `length` bytes of `fd` from `offset` on, which the
// caller no longer needs: the range becomes a hole that reads as zeros and the file keeps
// its size. Linux: fallocate(FALLOC_FL_PUNCH_HOLE); macOS: F_PUNCHHOLE. Needs a descriptor
// open for writing. Returns 0, or an errno value (EOPNOTSUPP on file systems without holes,
// such as FAT), in which case nothing changed.
int release_range(int fd, std::uint64_t offset, std::uint64_t length);

// A grouped flush, far faster than one full flush per file when a merge writes thousands of
// small files. Call flush_for_group() on each written file before closing it, and end the
// group with sync_file_system() on a descriptor of that file system that was opened before
// the group's first write: on Linux one syncfs(), which also reports write-back failures since
// that descriptor was opened; on macOS an fsync() of each file and one F_FULLFSYNC, which
// empties the drive's cache. Both return 0 or an errno value.
int flush_for_group(int fd);
int sync_file_system(int fd);

// Copies the access and modification times, the permission bits and, on macOS, the file
// flags of `st` onto `path`. Failures are ignored.
void copy_file_attributes(const struct stat& st, const std::filesystem::path& path);

// The same in two steps, for a file still open and written in full: times and permission
// bits through the descriptor (no path lookups), then the flags by path once the file has
// its final name (a flag such as UF_IMMUTABLE would refuse the rename). Failures ignored.
// `current_mode` is the file's mode now, to skip the change when the bits are right already.
void copy_times_and_mode(const struct stat& st, int fd, mode_t current_mode);
void copy_file_flags(const struct stat& st, const std::filesystem::path& path);

}  // namespace tess::platform
