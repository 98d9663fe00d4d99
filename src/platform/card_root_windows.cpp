// CardFolder on Windows. Windows' own calls have no form relative to an open folder, so a
// folder of the card is kept by its path here, and every step checks what it reaches: a
// folder below is entered only when it is a plain folder (no link or junction, which Windows
// reports as reparse points) on the card's own volume. A folder swapped for a link between
// that check and the use of its path is not excluded on Windows; the descriptor is unused
// (-1).
#include <windows.h>

#include <cerrno>

#include "platform/card_root.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace tess::platform {

namespace {

// Adds a backslash unless dir already ends in either separator: "D:\Games" with "X" gives
// "D:\Games\X", "D:\" with "X" gives "D:\X". An empty name leaves just the trailing separator,
// which space() relies on.
std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += '\\';
  out += name;
  return out;
}

// A single name: no separator, not "." or "..", not empty, no NUL.
bool plain_name(std::string_view name) {
  // The view is built with an explicit length of 3 so that the NUL is one of the searched
  // characters; the bare literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

EntryKind kind_of(FileKind kind) {
  switch (kind) {
    case FileKind::regular:
      return EntryKind::file;
    case FileKind::folder:
      return EntryKind::folder;
    case FileKind::symlink:
      return EntryKind::link;
    case FileKind::other:
      break;
  }
  // FileKind::other, and any value not listed, falls through to EntryKind::other.
  return EntryKind::other;
}

// The errno value that a failure means (EIO for one that has none).
int errno_of(const std::error_code& ec) {
  if (!ec) return 0;
  const std::error_condition c = ec.default_error_condition();
  // A code whose default condition is not generic (a Windows code that errc_of does not map, for
  // one) becomes EIO. Success is 0, so callers test err != 0.
  return c.category() == std::generic_category() ? c.value() : EIO;
}

}  // namespace

CardFolder::CardFolder(int fd, std::uint64_t device, std::string path)
    : fd_(fd), device_(device), path_(std::move(path)) {}

// The moved-from object is left with fd_ -1; device_ is copied.
CardFolder::CardFolder(CardFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), path_(std::move(other.path_)) {}

CardFolder& CardFolder::operator=(CardFolder&& other) noexcept {
  if (this != &other) {
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    path_ = std::move(other.path_);
  }
  return *this;
}

CardFolder::~CardFolder() = default;

// Reads the status without following links. An empty path or one holding a NUL throws NotFound at
// once.
CardFolder CardFolder::open_root(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    throw NotFound("Card path not found: " + path);
  }
  std::error_code ec;
  const FileStatus st = file_status(path_from_utf8(path), Links::no_follow, ec);
  if (ec || st.kind != FileKind::folder) {
    if (ec && !is_not_found(ec)) throw_os_error(ec, path);
    // A link at the root goes through throw_os_error with ENOTDIR, which is_not_found counts as
    // missing, so it throws NotFound with the system's "not a directory" text. A missing path or
    // any other non-folder throws the plain NotFound below.
    if (!ec && st.kind == FileKind::symlink) throw_os_error(ENOTDIR, path);
    throw NotFound("Card path not found: " + path);
  }
  // The root's device id is kept as the card's volume; folder() and entry() compare every folder
  // below against it.
  return CardFolder(-1, st.device, path);
}

std::vector<CardEntry> CardFolder::entries() const {
  std::vector<CardEntry> out;
  // Lists "path\*" in the long-path form, widened to UTF-16.
  const std::wstring pattern = widen(windows_long_path(joined(path_, "*")));
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) throw_os_error(win32::last_error(), path_);
  std::vector<std::string> names;
  // A do-while loop, because FindFirstFileExW has already filled data with the first match. The
  // loop ends when FindNextFileW returns false.
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // Names are collected and the search handle is closed before each name is looked up again
  // through entry(). A name that is no longer there, or whose status cannot be read, is dropped
  // without an error.
  for (const std::string& name : names) {
    if (auto e = entry(name)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<CardEntry> CardFolder::entry(std::string_view name) const {
  if (!plain_name(name)) return std::nullopt;
  std::error_code ec;
  const FileStatus st = file_status(path_from_utf8(joined(path_, name)), Links::no_follow, ec);
  if (ec) return std::nullopt;
  CardEntry e{.name = std::string(name), .kind = kind_of(st.kind)};
  if (e.kind == EntryKind::file) e.size = st.size;
  // other_fs is set only for folders: it is true when the folder's device differs from the card's,
  // as with a volume mounted inside the card.
  if (e.kind == EntryKind::folder) e.other_fs = st.device != device_;
  return e;
}

// A missing folder throws NotFound through throw_os_error. A link, a file or a folder on another
// volume throws Error.
CardFolder CardFolder::folder(std::string_view name) const {
  const std::string path = joined(path_, name);
  if (!plain_name(name)) throw Error("Not a folder of the card: " + path);
  std::error_code ec;
  const FileStatus st = file_status(path_from_utf8(path), Links::no_follow, ec);
  if (ec) throw_os_error(ec, path);
  if (st.kind != FileKind::folder) throw Error("Not a folder of the card: " + path);
  if (st.device != device_) throw Error("Another file system is mounted on the card at " + path);
  return CardFolder(-1, device_, path);
}

// Enters one '/'-separated part at a time through folder(): "a/b" enters "a", then "b". A trailing
// slash ends the loop, an empty rel returns this folder, and an empty part (from "a//b" or a
// leading "/") fails plain_name and throws Error.
CardFolder CardFolder::reach(std::string_view rel) const {
  CardFolder at(-1, device_, path_);
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    at = at.folder(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return at;
}

// Returns an errno value, 0 on success and EINVAL for a name that is not plain; no exception is
// thrown.
int CardFolder::make_folder(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  std::error_code ec;
  platform::make_folder(path_from_utf8(joined(path_, name)), ec);
  return errno_of(ec);
}

File CardFolder::open_file(std::string_view name, const OpenOptions& options,
                           std::error_code& ec) const {
  if (!plain_name(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  const std::filesystem::path path = path_from_utf8(joined(path_, name));
  const FileStatus st = file_status(path, Links::no_follow, ec);
  // A link is refused with ELOOP instead of being opened through.
  if (!ec && st.kind == FileKind::symlink) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return {};
  }
  // Any status error, such as a file that does not exist yet, is cleared so that File::open can
  // still create the file when the options ask for it.
  ec.clear();
  return File::open(path, options, ec);
}

int CardFolder::remove_file(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  std::error_code ec;
  platform::remove_file(path_from_utf8(joined(path_, name)), ec);
  return errno_of(ec);
}

int CardFolder::remove_folder(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  std::error_code ec;
  remove_empty_folder(path_from_utf8(joined(path_, name)), ec);
  return errno_of(ec);
}

// Removes depth first and returns the total size of the files it removed itself. Files already
// gone (ENOENT) are skipped and not counted, and folders add nothing. A failure partway throws,
// leaving what was already removed removed.
std::uint64_t CardFolder::remove_tree(std::string_view name) const {
  std::uint64_t freed = 0;
  {
    CardFolder inner = folder(name);
    for (const CardEntry& e : inner.entries()) {
      if (e.kind == EntryKind::folder) {
        // A folder on another volume stops the whole removal before anything inside it is touched.
        if (e.other_fs) {
          throw Error("Another file system is mounted on the card at " +
                      joined(inner.path(), e.name));
        }
        freed += inner.remove_tree(e.name);
      } else if (int err = inner.remove_file(e.name); err != 0 && err != ENOENT) {
        throw_os_error(err, joined(inner.path(), e.name));
      } else if (err == 0) {
        freed += e.size;
      }
    }
  }
  // The folder itself goes last, once it is empty; here even ENOENT throws.
  if (int err = remove_folder(name); err != 0) throw_os_error(err, joined(path_, name));
  return freed;
}

// Returns {total, available}, where available is the space left to the caller's account.
// joined(path_, "") adds the trailing separator GetDiskFreeSpaceExW expects for a folder.
std::pair<std::uint64_t, std::uint64_t> CardFolder::space() const {
  ULARGE_INTEGER available{}, total{};
  if (!GetDiskFreeSpaceExW(widen(windows_long_path(joined(path_, ""))).c_str(), &available, &total,
                           nullptr)) {
    throw_os_error(win32::last_error(), path_);
  }
  return {total.QuadPart, available.QuadPart};
}

void CardFolder::flush() const { sync_file_system(path_from_utf8(path_)); }

}  // namespace tess::platform
