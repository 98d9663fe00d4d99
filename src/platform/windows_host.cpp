/*
 * Answers the desktop host's file questions with Windows calls, passing every path it is given
 * through windows_long_path() and widen() so long and non-ASCII paths reach Windows in UTF-16 long
 * form.
 */
#include "platform/windows_host.hpp"

#include <windows.h>

#include <cstdlib>

#include "platform/utf16.hpp"

namespace tess::platform {

std::vector<std::string> WindowsHost::system_folders() const {
  // Uses the SystemDrive environment value, or "C:" when it is unset or empty, and adds the
  // separator so the result names the root.
  const char* drive = std::getenv("SystemDrive");
  return {std::string(drive && *drive ? drive : "C:") + "\\"};
}

bool WindowsHost::is_dir(const std::string& path) const {
  DWORD attributes = GetFileAttributesW(widen(windows_long_path(path)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::uint64_t> WindowsHost::device_id(const std::string& path) const {
  // Backup semantics let a folder be opened too; no access beyond its attributes is asked.
  HANDLE h = CreateFileW(widen(windows_long_path(path)).c_str(), 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A path that cannot be opened, such as a missing one, gives no id.
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info);
  // The handle is closed before the result is checked, so it is released on both outcomes.
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // Files on one volume share its serial number, which stands in for a device id.
  return info.dwVolumeSerialNumber;
}

bool WindowsHost::is_symlink(const std::string& path) const {
  DWORD attributes = GetFileAttributesW(widen(windows_long_path(path)).c_str());
  // Any reparse point counts, so junctions and other reparse kinds report true as well.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

EjectAnswer WindowsHost::eject(const std::string&) const {
  return {.ok = false, .message = "Ejecting a card is not available on Windows yet."};
}

}  // namespace tess::platform
