#include <windows.h>
// windows.h first: shlobj.h needs its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/errors.hpp"
#include "platform/folders.hpp"
#include "platform/path_text.hpp"
#include "platform/utf16.hpp"
#include "platform/win32.hpp"

namespace tess::platform {

std::filesystem::path settings_folder() {
  std::filesystem::path roaming;
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder))) {
    roaming = std::filesystem::path(std::wstring(folder));
  } else if (const wchar_t* env = _wgetenv(L"APPDATA")) {
    roaming = std::filesystem::path(std::wstring(env));
  }
  CoTaskMemFree(folder);
  return roaming / L"Tessarine";
}

namespace {

void refuse_nul(const std::filesystem::path& p) {
  if (path_has_nul(p)) throw_windows_error(ERROR_FILE_NOT_FOUND, utf8_of(p));
}

}  // namespace

void rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  refuse_nul(from);
  refuse_nul(to);
  const std::wstring wide_from = win32::wide_path(from), wide_to = win32::wide_path(to);
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return;
  }
  const DWORD err = GetLastError();
  // Windows replaces no folder by a rename: an empty one at `to` is removed first, so the
  // rename takes two steps here.
  if ((err == ERROR_ACCESS_DENIED || err == ERROR_ALREADY_EXISTS) &&
      RemoveDirectoryW(wide_to.c_str())) {
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) return;
    throw_windows_error(GetLastError(), utf8_of(from));
  }
  throw_windows_error(err, utf8_of(from));
}

bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Windows has no call that swaps two names in one step.
  refuse_nul(a);
  refuse_nul(b);
  return false;
}

}  // namespace tess::platform
