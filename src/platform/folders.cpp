// The folder helpers of folders.hpp that are the same on every host, over Folder and the path
// operations of fs.hpp.
#include "platform/folders.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {

namespace fs = std::filesystem;

namespace {

// A path holding a NUL fails as a missing path before any host call sees it.
void refuse_nul(const fs::path& p) {
  if (path_has_nul(p))
    throw_os_error(std::make_error_code(std::errc::no_such_file_or_directory), utf8_of(p));
}

// For example, 5 seconds and 500000000 nanoseconds give 5.5.
double seconds_of(const FileTime& t) {
  return static_cast<double>(t.seconds) + static_cast<double>(t.nanoseconds) / 1e9;
}

// This recurses depth first, and `prefix` carries the "/"-joined path from the top. A folder "b"
// holding "c.txt" gives rel "b/c.txt". Opening or listing a folder throws, which ends the whole
// walk.
void walk(const fs::path& dir, const std::string& prefix, std::vector<TreeFile>& out) {
  Folder folder = Folder::open(dir);
  for (const std::string& name : folder.names()) {
    // Links are not followed here, so a link to a folder is reported as a link and never entered.
    FileStatus st = folder.status(name, Links::no_follow);
    if (st.kind == FileKind::folder) {
      walk(dir / path_from_utf8(name), prefix + name + "/", out);
      continue;
    }
    // A link is taken as the file it points to; a broken link, or one to a folder, is passed
    // over.
    if (st.kind == FileKind::symlink) {
      std::error_code ec;
      st = folder.status(name, Links::follow, ec);
      if (ec) continue;
    }
    if (st.kind != FileKind::regular) continue;
    // For a link, the size and time come from the file it points to.
    out.push_back({prefix + name, st.size, seconds_of(st.modified)});
  }
}

}  // namespace

// A failed status does not fail the listing: that entry becomes `other`.
std::vector<FolderEntry> list_folder(const fs::path& dir) {
  refuse_nul(dir);
  std::vector<FolderEntry> out;
  Folder folder = Folder::open(dir);
  for (std::string& name : folder.names()) {
    std::error_code ec;
    const FileStatus st = folder.status(name, Links::follow, ec);
    EntryKind kind = EntryKind::other;
    if (!ec && st.kind == FileKind::folder) kind = EntryKind::folder;
    if (!ec && st.kind == FileKind::regular) kind = EntryKind::file;
    out.push_back({std::move(name), kind});
  }
  return out;
}

std::vector<TreeFile> tree_files(const fs::path& dir) {
  refuse_nul(dir);
  std::vector<TreeFile> out;
  walk(dir, "", out);
  // Entries arrive in host order. Sorting compares bytes as unsigned chars, so "a.b" (0x2E) comes
  // before "a/b" (0x2F).
  std::sort(out.begin(), out.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.rel < b.rel; });
  return out;
}

std::optional<double> modified_time(const fs::path& path) {
  if (auto st = try_file_status(path)) return seconds_of(st->modified);
  return std::nullopt;
}

std::optional<std::uint64_t> device_of(const fs::path& path) {
  if (auto st = try_file_status(path)) return st->device;
  return std::nullopt;
}

// Links are not followed, so a link to a folder is removed as a link and its target is left as it
// is.
void remove_tree(const fs::path& path) {
  refuse_nul(path);
  std::error_code ec;
  const FileStatus st = file_status(path, Links::no_follow, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return;
    throw_os_error(ec, utf8_of(path));
  }
  if (st.kind == FileKind::folder) {
    // All names are read before anything is removed, so the listing never sees its own removals.
    // Each child is removed before its empty parent folder.
    const std::vector<std::string> names = Folder::open(path).names();
    for (const auto& name : names) remove_tree(path / path_from_utf8(name));
    remove_empty_folder(path, ec);
  } else {
    remove_file(path, ec);
  }
  // ENOENT here means the entry is already gone, which is taken as success.
  if (ec && ec != std::errc::no_such_file_or_directory) throw_os_error(ec, utf8_of(path));
}

}  // namespace tess::platform
