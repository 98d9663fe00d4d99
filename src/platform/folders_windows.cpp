#include <windows.h>
// windows.h first: shlobj.h needs its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/folders.hpp"
#include "platform/utf16.hpp"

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

}  // namespace tess::platform
