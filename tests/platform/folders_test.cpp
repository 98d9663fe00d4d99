#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#ifdef _WIN32
#include "platform/utf16.hpp"
#endif

namespace tess::platform {
namespace {

#ifdef _WIN32
// The shell's roaming folder is the one that APPDATA names.
TEST(Folders, SettingsFolderIsTessarineInTheRoamingAppData) {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(settings_folder(), std::filesystem::path(appdata) / "Tessarine");
}
#else
TEST(Folders, SettingsFolderIsDotTessarineInTheHomeFolder) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(settings_folder(), std::filesystem::path(home) / ".tessarine");
}
#endif

}  // namespace
}  // namespace tess::platform
