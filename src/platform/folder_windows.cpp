// Folder on Windows: the folder's long path, listed with FindFirstFileExW at every call of
// names(); the status of an entry is read by its path below the folder.
#include <windows.h>

#include <memory>

#include "platform/errors.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace tess::platform {

namespace {

// No host handle stays open between calls; only the folder's long path is kept, and names()
// searches it afresh each time.
struct Listing {
  std::wstring dir;  // the folder's long path
};

Listing* listing_of(void* handle) { return static_cast<Listing*>(handle); }

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // delete of a null pointer does nothing, so a Folder that was never opened needs no check here
    // or in the destructor.
    delete listing_of(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() { delete listing_of(handle_); }

Folder Folder::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // Opening only checks that the path is, after links, a folder. Nothing is held open, so a folder
  // removed later makes names() throw.
  FileStatus st = file_status(path, Links::follow, ec);
  if (ec) return {};
  if (st.kind != FileKind::folder) {
    ec = win32::error_of(ERROR_DIRECTORY);
    return {};
  }
  Folder f;
  f.handle_ = new Listing{win32::wide_path(path)};
  f.path_ = path;
  return f;
}

std::vector<std::string> Folder::names() {
  std::wstring pattern = listing_of(handle_)->dir;
  // The separator is added only when missing: "C:\a" becomes "C:\a\*", while "C:\" becomes "C:\*".
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  // FindExInfoBasic leaves out the short 8.3 names, and FIND_FIRST_EX_LARGE_FETCH asks for larger
  // batches per call.
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) throw_os_error(win32::last_error(), utf8_of(path_));
  std::vector<std::string> names;
  DWORD err = ERROR_NO_MORE_FILES;
  // This is a do-while because FindFirstFileExW has already filled `data` with the first entry.
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(find, &data) || (err = GetLastError()) != ERROR_NO_MORE_FILES);
  // The search handle is closed before the check below, so a throw does not leave it open.
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) throw_os_error(win32::error_of(err), utf8_of(path_));
  return names;
}

FileStatus Folder::status(const std::string& name, Links links, std::error_code& ec) const {
  ec.clear();
  if (has_nul(name)) {
    ec = win32::error_of(ERROR_FILE_NOT_FOUND);
    return {};
  }
  // Without a folder handle, each status walks the whole path below the folder, unlike on POSIX
  // hosts.
  return file_status(path_ / path_from_utf8(name), links, ec);
}

}  // namespace tess::platform
