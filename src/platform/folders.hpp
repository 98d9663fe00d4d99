// Whole folders, for the modules that keep, replace and remove them as units (the save
// backups): the entries of one folder, the files of a tree with their sizes and times,
// renames and the swap of two folders in one step (where the host has one), flushing a folder's
// entries to stable storage, and the removal of a tree. Links are never followed into folders. And
// where the program keeps its saved data (settings, recipes, card images); nothing is created there
// here.
//
// Stateless; any thread. Failures are NotFound for a missing path (ENOENT, ENOTDIR) and Error
// otherwise, with the platform's description (errors.hpp). A path holding a NUL names nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"

namespace tess::platform {

// The settings folder: ".tessarine" in the user's home folder on macOS and Linux,
// "%APPDATA%\Tessarine" (the roaming application-data folder) on Windows.
std::filesystem::path settings_folder();

// One entry of a folder: its name and what it is, links followed (a link to a folder is a
// folder, a broken link is `other`).
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
};

// The entries of `dir` ("." and ".." left out) in the order the file system gives them.
// Throws NotFound when `dir` is missing or not a folder.
std::vector<FolderEntry> list_folder(const std::filesystem::path& dir);

// A regular file below a folder (a link to a file counts as one).
struct TreeFile {
  std::string rel;  // relative to the folder walked, "/"-separated
  std::uint64_t size = 0;
  double modified = 0.0;  // seconds since the UNIX epoch
};

// Every regular file below `dir` at any depth, hidden ones included, sorted by `rel` in byte
// order; folders reached through links are not entered. Throws NotFound when `dir` is missing
// or not a folder, Error when a folder below it cannot be read.
std::vector<TreeFile> tree_files(const std::filesystem::path& dir);

// The modification time of `path` (links followed), in seconds since the UNIX epoch; none when
// it cannot be read.
std::optional<double> modified_time(const std::filesystem::path& path);

// The id of the file system that holds `path` (links followed); none when it cannot be read.
// Two paths on one mounted card share it; a card taken out and its empty mount folder do not.
std::optional<std::uint64_t> device_of(const std::filesystem::path& path);

// make_folder() and sync_folder(), which the modules that keep whole folders use as well, are
// path operations of fs.hpp.

// Renames `from` to `to` in one step; `to` must not be a folder that holds anything. Windows
// replaces no folder by a rename: an empty folder at `to` is removed first there, so that the
// rename takes two steps.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps what `a` and `b` name, in one step that a power loss or a card pulled out cannot cut
// in two. False, and nothing changed, when the file system cannot do it (FAT on macOS, say,
// and always on Windows, which has no such call); the caller then renames twice.
bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes `path` and, when it is a folder (not a link to one), everything below it. Nothing
// there is no failure; the first entry that cannot be removed throws, leaving the rest.
void remove_tree(const std::filesystem::path& path);

}  // namespace tess::platform
