// The file-system operations of fs.hpp that reach the host, for Windows.
#include <windows.h>

#include <cstdlib>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace tess::platform {

using win32::last_error;

namespace {

// Runs `call` on the wide form of the path unless it holds a NUL; its failure is Windows'
// last error.
template <typename Call>
void path_call(const fs::path& path, std::error_code& ec, Call call) {
  if (path_has_nul(path)) {
    ec = win32::error_of(ERROR_FILE_NOT_FOUND);
    return;
  }
  ec = call(win32::wide_path(path).c_str()) ? std::error_code() : last_error();
}

// A handle on the entry itself, for its status or its times: folders open too
// (FILE_FLAG_BACKUP_SEMANTICS), and a final link is followed or not.
win32::UniqueHandle open_entry(const fs::path& path, DWORD access, Links links,
                               std::error_code& ec) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (links == Links::no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return win32::open_handle(path, access, OPEN_EXISTING, flags, ec);
}

std::wstring env(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? std::wstring(value) : std::wstring();
}

}  // namespace

fs::path home_dir() {
  if (std::wstring profile = env(L"USERPROFILE"); !profile.empty()) return fs::path(profile);
  std::wstring drive = env(L"HOMEDRIVE"), home = env(L"HOMEPATH");
  if (!drive.empty() && !home.empty()) return fs::path(drive + home);
  return fs::path(L"C:\\");
}

FileStatus file_status(const fs::path& path, Links links, std::error_code& ec) {
  win32::UniqueHandle h = open_entry(path, FILE_READ_ATTRIBUTES, links, ec);
  if (!h) return {};
  return win32::status_of(h.get(), ec);
}

bool is_executable(const fs::path& path) {
  // Windows runs a file by its extension, not by a permission bit.
  auto st = try_file_status(path);
  if (!st || st->kind != FileKind::regular) return false;
  const std::string ext = to_lower(utf8_of(path.extension()));
  return ext == ".exe" || ext == ".com" || ext == ".bat" || ext == ".cmd";
}

void make_folder(const fs::path& path, std::error_code& ec) {
  path_call(path, ec, [](const wchar_t* p) { return CreateDirectoryW(p, nullptr); });
}

void rename_over(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (path_has_nul(from) || path_has_nul(to)) {
    ec = win32::error_of(ERROR_FILE_NOT_FOUND);
    return;
  }
  // MOVEFILE_COPY_ALLOWED is left out: across volumes this fails (as rename() does) rather
  // than copying.
  ec = MoveFileExW(win32::wide_path(from).c_str(), win32::wide_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
           ? std::error_code()
           : last_error();
}

void remove_file(const fs::path& path, std::error_code& ec) {
  // A link to a folder is a folder entry on Windows, and goes with RemoveDirectoryW; the
  // folder it points to stays.
  std::error_code st_ec;
  FileStatus st = file_status(path, Links::no_follow, st_ec);
  if (!st_ec && st.kind == FileKind::folder) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return;
  }
  if (!st_ec && st.kind == FileKind::symlink) {
    const DWORD attrs = GetFileAttributesW(win32::wide_path(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      path_call(path, ec, RemoveDirectoryW);
      return;
    }
  }
  path_call(path, ec, DeleteFileW);
  // Windows refuses to remove a read-only file, which POSIX hosts remove as any other.
  if (ec.value() == ERROR_ACCESS_DENIED) {
    const std::wstring wide = win32::wide_path(path);
    const DWORD attrs = GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(wide.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      path_call(path, ec, DeleteFileW);
    }
  }
}

void remove_empty_folder(const fs::path& path, std::error_code& ec) {
  path_call(path, ec, RemoveDirectoryW);
}

void copy_attributes(const FileStatus& from, const fs::path& to) {
  std::error_code ec;
  win32::UniqueHandle h = open_entry(to, FILE_WRITE_ATTRIBUTES, Links::follow, ec);
  if (h) {
    const FILETIME a = win32::to_filetime(from.accessed);
    const FILETIME m = win32::to_filetime(from.modified);
    SetFileTime(h.get(), nullptr, &a, &m);
  }
  // The permission bits: Windows keeps only whether the file may be written.
  const std::wstring wide = win32::wide_path(to);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  const DWORD wanted = (from.permissions & 0222)
                           ? attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)
                           : attrs | FILE_ATTRIBUTE_READONLY;
  if (wanted != attrs)
    SetFileAttributesW(wide.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted);
}

// Windows keeps no file flags of the kind macOS has.
void copy_flags(const FileStatus&, const fs::path&) {}

void sync_folder(const fs::path& dir) {
  // A folder's entries are flushed through a handle of the folder opened for writing, where
  // the file system allows it; NTFS journals its folder changes and takes the renames of
  // rename_over() through to the medium itself (MOVEFILE_WRITE_THROUGH), so a refusal is
  // passed over as on POSIX hosts.
  std::error_code ec;
  win32::UniqueHandle h = open_entry(dir, GENERIC_READ | GENERIC_WRITE, Links::follow, ec);
  if (!h) {
    if (is_not_found(ec)) throw_os_error(ec, utf8_of(dir));
    return;
  }
  FlushFileBuffers(h.get());
}

void flush_file(const fs::path& path) {
  std::error_code ec;
  win32::UniqueHandle h = open_entry(path, GENERIC_WRITE, Links::no_follow, ec);
  if (!h) throw_os_error(ec, utf8_of(path));
  if (!FlushFileBuffers(h.get())) throw_os_error(last_error(), utf8_of(path));
}

void sync_file_system(const fs::path& path) {
  // Flushing a whole volume takes an administrator on Windows: the file itself is flushed
  // (a folder through a handle of it, as sync_folder() does).
  if (is_dir(path)) {
    sync_folder(path);
    return;
  }
  flush_file(path);
}

}  // namespace tess::platform
