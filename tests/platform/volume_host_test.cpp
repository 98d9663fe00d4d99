/*
 * Checks the real volume host against a temporary folder that holds a file, a folder, a link to
 * the folder and a link to nowhere. The queries follow links except is_symlink, so the dangling
 * link is listed and is a link, yet does not exist and has no device or file-system statistics.
 */
#include "platform/volume_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/errors.hpp"
#include "support/test_server.hpp"

namespace tess::platform {
namespace {

namespace fs = std::filesystem;

TEST(RealVolumeHost, AnswersFromTheFileSystem) {
  const VolumeHost& host = real_volume_host();
  test::TempDir dir;
  fs::create_directory(dir / "folder");
  test::write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "folder", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  // Both links are listed by name even though one leads nowhere.
  auto names = host.list_dir(dir.path().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "file", "folder", "link"}));

  auto at = [&](const char* name) { return (dir / name).string(); };
  EXPECT_TRUE(host.is_dir(at("folder")));
  // is_dir follows the link to the folder.
  EXPECT_TRUE(host.is_dir(at("link")));
  EXPECT_FALSE(host.is_dir(at("file")));
  EXPECT_TRUE(host.is_symlink(at("link")));
  EXPECT_TRUE(host.is_symlink(at("dangling")));
  EXPECT_FALSE(host.is_symlink(at("folder")));
  EXPECT_FALSE(host.exists(at("dangling")));
  EXPECT_TRUE(host.exists(at("file")));
  EXPECT_EQ(host.device_id(at("dangling")), std::nullopt);
  // device_id follows the link, so it matches its target.
  EXPECT_EQ(host.device_id(at("link")), host.device_id(at("folder")));
  EXPECT_NE(host.device_id("/"), std::nullopt);

  auto stats = host.fs_stats(dir.path().string());
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->fragment_size, 0u);
  EXPECT_GT(stats->blocks, 0u);
  EXPECT_LE(stats->blocks_available, stats->blocks);
  EXPECT_EQ(host.fs_stats(at("dangling")), std::nullopt);

  EXPECT_THROW(host.list_dir(at("absent")), NotFound);
  // A path that runs through a regular file counts as not found, the same as an absent one.
  EXPECT_THROW(host.list_dir(at("file")), NotFound);  // a path through a file
}

}  // namespace
}  // namespace tess::platform
