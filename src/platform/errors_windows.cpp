#include <windows.h>

#include "platform/errors.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf16.hpp"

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
  std::string text = trim(narrow(std::wstring_view(buffer, n)));
  LocalFree(buffer);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string windows_message(unsigned long code, std::string_view path) {
  std::string msg = system_text(code);
  if (msg.empty()) msg = "Windows error " + std::to_string(code);
  if (!path.empty()) {
    msg += ": '";
    msg += short_path(path);
    msg += "'";
  }
  return msg;
}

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
