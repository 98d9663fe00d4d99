/*
 * Turns Windows error codes into text and into the errno-style conditions the rest of the platform
 * tests. system_text fetches the system's message, errc_of maps codes to std::errc, and
 * WindowsCategory joins the two. A std::error_code in win32::error_category() therefore prints
 * Windows' message yet compares equal to the matching std::errc. windows_message and
 * throw_windows_error work on raw codes without any category.
 */
#include <windows.h>

#include "platform/errors.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace tess::platform {

namespace {

// The system's message for the code without its closing full stop and line end, so that a
// path can follow it as it follows strerror()'s text; empty when the system has none.
std::string system_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer),
      0, nullptr);
  if (n == 0 || !buffer) return {};
  // n counts the characters without the terminating NUL, so the view ends where the message ends;
  // trim removes the line break that follows it.
  std::string text = trim(narrow(std::wstring_view(buffer, n)));
  // LocalFree releases the buffer that FORMAT_MESSAGE_ALLOCATE_BUFFER made the system allocate.
  LocalFree(buffer);
  // Only one trailing full stop is dropped: "The system cannot find the file specified." becomes
  // "The system cannot find the file specified", so that ": 'path'" reads on from it.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The std::errc that a Windows error code means, where one does.
std::errc errc_of(DWORD code) {
  // ERROR_NOT_READY (a drive without its medium) and the bad name and path codes map to
  // no_such_file_or_directory, so is_not_found turns them into NotFound through this category.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return std::errc::no_such_file_or_directory;
    case ERROR_DIRECTORY:
      return std::errc::not_a_directory;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return std::errc::permission_denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::errc::device_or_resource_busy;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::errc::file_exists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::errc::no_space_on_device;
    case ERROR_DIR_NOT_EMPTY:
      return std::errc::directory_not_empty;
    case ERROR_NOT_SAME_DEVICE:
      return std::errc::cross_device_link;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return std::errc::operation_not_supported;
    case ERROR_INVALID_PARAMETER:
      return std::errc::invalid_argument;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::errc::not_enough_memory;
    case ERROR_FILENAME_EXCED_RANGE:
      return std::errc::filename_too_long;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_IO_DEVICE:
      return std::errc::io_error;
    default:
      // A value-initialised std::errc (zero) marks a code with no mapping.
      return std::errc();
  }
}

class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    std::string text = system_text(static_cast<DWORD>(code));
    return text.empty() ? "Windows error " + std::to_string(code) : text;
  }
  // Mapped codes give a generic condition. Any other code stays in this category, where it matches
  // no std::errc and is neither generic nor a missing path.
  std::error_condition default_error_condition(int code) const noexcept override {
    std::errc e = errc_of(static_cast<DWORD>(code));
    if (e == std::errc()) return {code, *this};
    return std::make_error_condition(e);
  }
};

}  // namespace

const std::error_category& win32::error_category() {
  static const WindowsCategory category;
  return category;
}

std::string windows_message(unsigned long code, std::string_view path) {
  std::string msg = system_text(code);
  // Uses the same "Windows error N" fallback as the category's message when the system has no
  // text.
  if (msg.empty()) msg = "Windows error " + std::to_string(code);
  if (!path.empty()) {
    msg += ": '";
    msg += short_path(path);
    msg += "'";
  }
  return msg;
}

// Unlike errc_of, this does not count ERROR_INVALID_NAME or ERROR_BAD_PATHNAME, so
// throw_windows_error throws Error, not NotFound, for those raw codes.
bool is_missing_path_error(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

void throw_windows_error(unsigned long code, std::string_view path) {
  if (is_missing_path_error(code)) throw NotFound(windows_message(code, path));
  throw Error(windows_message(code, path));
}

}  // namespace tess::platform
