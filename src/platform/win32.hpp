// What the Windows implementation files of this folder share: an owned handle, the form in
// which they report Windows' error codes, and the form of a path that Windows' file calls
// take. Internal to src/platform/: only the files that implement a portable header for
// Windows (*_windows.cpp) include it; no public header does.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file.hpp"

namespace tess::platform::win32 {

// The category of Windows' error codes (GetLastError()): its messages are the system's own
// texts, and the codes that mean the same as an errno value compare equal to that std::errc
// (ERROR_FILE_NOT_FOUND to no_such_file_or_directory, ERROR_DISK_FULL to
// no_space_on_device, and so on), so that code written against std::errc reads them alike on
// every host.
const std::error_category& error_category();

inline std::error_code error_of(DWORD code) { return {static_cast<int>(code), error_category()}; }
inline std::error_code last_error() { return error_of(GetLastError()); }

// An open handle, closed when it goes out of scope. Moved, never copied.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.h_, INVALID_HANDLE_VALUE));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The form of `path` that Windows' file calls take: made absolute against the current folder,
// in UTF-16, with the "\\?\" prefix that lifts the limit of 260 characters.
std::wstring wide_path(const std::filesystem::path& path);

// Opens `path` with CreateFileW for `access`, sharing it with every other opener (reads,
// writes and renames or removal, as POSIX hosts allow). `flags` are CreateFileW's flags and
// attributes. An invalid handle with `ec` set on failure (a NUL in the path is a missing
// path).
UniqueHandle open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition,
                         DWORD flags, std::error_code& ec);

// Time stamps: Windows counts 100-nanosecond steps since 1601.
FileTime from_filetime(const FILETIME& ft);
FILETIME to_filetime(const FileTime& t);

// The status of an open handle (a file or a folder); the permission bits are made up from
// the read-only attribute (0444 or 0644, folders 0755), and a handle opened on a link itself
// reports FileKind::symlink.
FileStatus status_of(HANDLE h, std::error_code& ec);

}  // namespace tess::platform::win32
