// The storage calls of the copy engine that differ between macOS and Linux: reading a file
// back from the medium rather than from memory, flushing a group of written files to stable
// storage at once, and copying a file's times, permission bits and flags. Stateless; any
// thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <span>

namespace tess::platform {

// Makes later reads through `fd` come from the medium instead of the page cache. Call it
// after the file was flushed: Linux drops the file's (then clean) cached pages with
// posix_fadvise(POSIX_FADV_DONTNEED); macOS turns caching off for this descriptor
// (F_NOCACHE). Best effort: file systems that keep files only in memory ignore it.
void drop_cached_pages(int fd);

// Forces the data and metadata of every file open in `fds` to stable storage, usually far
// faster than one full flush per file: on Linux one syncfs() per file system; on macOS an
// fsync() of each file and one F_FULLFSYNC per file system, which empties the drive's cache.
// Returns 0 or the first errno value; after a failure, flush the files one by one with
// full_fsync() to learn which one failed.
int sync_files(std::span<const int> fds);

// Copies the access and modification times, the permission bits and, on macOS, the file
// flags of `st` onto `path`. Failures are ignored.
void copy_file_attributes(const struct stat& st, const std::filesystem::path& path);

}  // namespace tess::platform
