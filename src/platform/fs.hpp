// File-system operations on paths that raise the system's own failures (NotFound for a
// missing path, Error otherwise, with the platform's description and the path). Members with a
// std::error_code parameter report the host's error there instead and do not throw. A path
// that holds a NUL names nothing: it is a missing path to every operation here.
//
// The portable operations live in fs.cpp; those that reach the host in one implementation file
// per host beside it (fs_posix.cpp, fs_windows.cpp). Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.hpp"

namespace tess::platform {

namespace fs = std::filesystem;

// The user's home folder: $HOME, else the password database's entry; on Windows
// %USERPROFILE%.
fs::path home_dir();

// Reads a whole file. Throws NotFound or Error.
std::string read_file(const fs::path& path);

// Writes `data` to `tmp_path`, flushes it to stable storage and renames it over `path` in
// one atomic step, so a reader sees the old file or the new one, never a part. Writes to
// the same target are serialised inside the process, so two overlapping writers never
// share the temporary file. Throws Error (the temporary file is removed on failure).
void write_file_atomic(const fs::path& path, const fs::path& tmp_path, std::string_view data);

// Writes a whole file in place (no temporary file). Throws NotFound or Error.
void write_file(const fs::path& path, std::string_view data);

// Creates a folder and its parents. Throws NotFound or Error.
void make_dirs(const fs::path& path);

// The absolute form of `p` with every symbolic link, "." and ".." resolved; components that
// do not exist are allowed and kept as they are.
fs::path resolve_path(const fs::path& p);

// Whether `inner` lies inside `outer` (or is it), compared by whole path components.
bool is_within(const fs::path& inner, const fs::path& outer);

#ifndef _WIN32
// Flushes an open descriptor to stable storage: F_FULLFSYNC on macOS (fsync alone does not
// reach the medium there), fsync elsewhere. Returns 0 or an errno value. POSIX hosts only
// (File::sync() is the form for every host).
int full_fsync(int fd);
#endif

// Whether the path names an existing entry (without following a final link when
// `follow` is false).
bool exists(const fs::path& p, bool follow = true);
bool is_dir(const fs::path& p);
bool is_regular_file(const fs::path& p);

// -- Status --

// The status of the path: of what a final symbolic link points to, or of the link itself.
FileStatus file_status(const fs::path& path, Links links = Links::follow);
FileStatus file_status(const fs::path& path, Links links, std::error_code& ec);
// The same, or none when it cannot be read.
std::optional<FileStatus> try_file_status(const fs::path& path, Links links = Links::follow);
// Whether the path is a regular file (following links) that this user may run.
bool is_executable(const fs::path& path);

// -- Changes --

// Creates one folder; its parent must exist. A name that is taken, by a folder or anything
// else, is std::errc::file_exists ("File exists").
void make_folder(const fs::path& path);
void make_folder(const fs::path& path, std::error_code& ec);

// Renames `from` to `to` in one atomic step, replacing a file that `to` names: a reader sees
// the old file or the new one, never neither. Both must be on one file system
// (std::errc::cross_device_link otherwise). The rename is durable once sync_folder() of the
// folder of `to` has returned.
void rename_over(const fs::path& from, const fs::path& to);
void rename_over(const fs::path& from, const fs::path& to, std::error_code& ec);

// Removes a file or a symbolic link (never what it points to); never a folder.
void remove_file(const fs::path& path);
void remove_file(const fs::path& path, std::error_code& ec);
// Removes a folder when it is empty; one that holds anything stays
// (std::errc::directory_not_empty).
void remove_empty_folder(const fs::path& path, std::error_code& ec);

// Copies the access and modification times, the permission bits and the file's flags (where
// the file system keeps them) of `from` onto the file at `to`. Failures are ignored.
void copy_attributes(const FileStatus& from, const fs::path& to);
// Only the flags, last: a flag such as UF_IMMUTABLE on macOS refuses every change after it,
// a rename included. Failures are ignored.
void copy_flags(const FileStatus& from, const fs::path& to);

// -- Durability and space --

// Makes the renames and creations completed in the folder `dir` durable. A file system that
// cannot flush a folder is passed over (its files' own flushes are then all there is).
void sync_folder(const fs::path& dir);
// Flushes the data of the file `path` (not a link) to stable storage, for a file another
// program wrote. Throws NotFound or Error.
void flush_file(const fs::path& path);
// Flushes the whole file system that holds `path` to stable storage (see
// File::sync_file_system).
void sync_file_system(const fs::path& path);

// The capacity of the file system that holds `path`, and the bytes on it that this user may
// still fill.
struct Space {
  std::uint64_t capacity = 0;
  std::uint64_t available = 0;
};
Space file_system_space(const fs::path& path);

}  // namespace tess::platform
