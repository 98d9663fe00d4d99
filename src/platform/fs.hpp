// File-system helpers over POSIX and std::filesystem that raise the system's own failures
// (NotFound for a missing path, Error otherwise, with the platform's description).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tess::platform {

namespace fs = std::filesystem;

// The user's home folder: $HOME, else the password database's entry.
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

// Flushes an open file to stable storage: F_FULLFSYNC on macOS (fsync alone does not
// reach the medium there), fsync elsewhere. Returns 0 or an errno value.
int full_fsync(int fd);

// Whether the path names an existing entry (without following a final link when
// `follow` is false).
bool exists(const fs::path& p, bool follow = true);
bool is_dir(const fs::path& p);
bool is_regular_file(const fs::path& p);

}  // namespace tess::platform
