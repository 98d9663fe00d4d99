/*
 * Checks the Windows host's file queries on real paths in a temporary folder whose name holds
 * non-ASCII characters and a space, along with its name and the folder that holds the executable.
 */
#include "platform/windows_host.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/host.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {
namespace {

namespace fs = std::filesystem;

TEST(WindowsHost, IsTheBuiltInHost) { EXPECT_EQ(desktop_host().os_name(), "windows"); }

TEST(WindowsHost, FileStatusOfRealPaths) {
  const fs::path dir =
      fs::temp_directory_path() /
      path_from_utf8("tess-test-\xC3\x9C " + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file.iso") << "x";
  const WindowsHost host;
  const std::string d = utf8_of(dir), f = utf8_of(dir / "file.iso");
  EXPECT_TRUE(host.is_dir(d));
  EXPECT_FALSE(host.is_dir(f));
  EXPECT_FALSE(host.is_dir(d + "\\missing"));
  EXPECT_FALSE(host.is_symlink(f));
  ASSERT_TRUE(host.device_id(f).has_value());
  // A file and a subfolder on the same volume must share one device id.
  EXPECT_EQ(host.device_id(f), host.device_id(d + "\\sub"));
  EXPECT_FALSE(host.device_id(d + "\\missing").has_value());
  fs::remove_all(dir);
}

TEST(WindowsHost, ExecutableFolderHoldsThisTest) {
  // executable_dir must be the folder that holds the running test program.
  EXPECT_TRUE(fs::exists(executable_dir() / "windows_host_test.exe"));
}

}  // namespace
}  // namespace tess::platform
