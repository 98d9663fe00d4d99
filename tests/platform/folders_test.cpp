/*
 * Exercises the folder helpers on temporary trees: the settings folder under the home or roaming
 * folder, a recursive listing in path order with size and modification time, swapping two folders
 * in one step, removing a tree, and listing one folder's entries with their kinds. Outside Windows
 * each test builds its own files with the test fixtures. Each test checks both the result and the
 * NotFound raised for a missing path.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#ifndef _WIN32
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"
#endif

namespace tess::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The shell's roaming folder is the one that APPDATA names.
TEST(Folders, SettingsFolderIsTessarineInTheRoamingAppData) {
  const wchar_t* appdata = _wgetenv(L"APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(settings_folder(), fs::path(appdata) / "Tessarine");
}
#else
TEST(Folders, SettingsFolderIsDotTessarineInTheHomeFolder) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(settings_folder(), fs::path(home) / ".tessarine");
}

// The folder helpers and the test fixtures are not built for Windows yet.
using test::TempDir;

TEST(Folders, TreeFilesListsEveryFileInPathOrderWithoutEnteringLinkedFolders) {
  TempDir dir;
  test::write_file(dir / "tree/b/.hidden", "hh");
  test::write_file(dir / "tree/a.bin", "aaa");
  test::write_file(dir / "tree/b/c/deep.txt", "d");
  test::write_file(dir / "outside/secret.txt", "s");
  test::set_mtime(dir / "tree/a.bin", 1234);
  fs::create_directory_symlink(dir / "outside", dir / "tree/linked");
  fs::create_symlink(dir / "tree/a.bin", dir / "tree/z-link");
  fs::create_symlink(dir / "nowhere", dir / "tree/broken");

  // Expected: the link to a folder is neither listed nor entered, so outside/secret.txt never
  // shows, and the dangling link is left out. The link to a file appears under its own name with
  // its target's size.
  std::vector<TreeFile> files = tree_files(dir / "tree");
  std::vector<std::string> rels;
  for (const auto& f : files) rels.push_back(f.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"a.bin", "b/.hidden", "b/c/deep.txt", "z-link"}));
  EXPECT_EQ(files[0].size, 3u);
  EXPECT_DOUBLE_EQ(files[0].modified, 1234.0);
  EXPECT_EQ(files[3].size, 3u);  // the file the link points to
  EXPECT_THROW(tree_files(dir / "missing"), NotFound);
}

TEST(Folders, ExchangeSwapsTwoFoldersOrChangesNothing) {
  TempDir dir;
  test::write_file(dir / "old/DATA.BIN", "old");
  test::write_file(dir / "new/DATA.BIN", "new");
  test::write_file(dir / "new/MORE.BIN", "more");
  // A false answer means the swap was not done; the old folder must then still hold its own data
  // before the test is skipped.
  if (!exchange_paths(dir / "new", dir / "old")) {
    EXPECT_EQ(test::read_file(dir / "old/DATA.BIN"), "old");
    GTEST_SKIP() << "this file system cannot exchange two folders";
  }
  EXPECT_EQ(test::read_file(dir / "old/DATA.BIN"), "new");
  EXPECT_EQ(test::read_file(dir / "old/MORE.BIN"), "more");
  EXPECT_EQ(test::read_file(dir / "new/DATA.BIN"), "old");
  EXPECT_FALSE(fs::exists(dir / "new/MORE.BIN"));
  EXPECT_THROW(exchange_paths(dir / "missing", dir / "old"), NotFound);
}

TEST(Folders, RemoveTreeRemovesLinksNotWhatTheyPointTo) {
  TempDir dir;
  test::write_file(dir / "tree/a/b/file", "x");
  test::write_file(dir / "keep/file", "kept");
  fs::create_directory_symlink(dir / "keep", dir / "tree/a/link");
  remove_tree(dir / "tree");
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(test::read_file(dir / "keep/file"), "kept");
  remove_tree(dir / "tree");  // nothing there: no failure

  // Only keep is left in the temporary folder, so the listing must have exactly one entry, of kind
  // folder.
  std::vector<FolderEntry> entries = list_folder(dir.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "keep");
  EXPECT_EQ(entries[0].kind, EntryKind::folder);
  EXPECT_THROW(list_folder(dir / "tree"), NotFound);
}

#endif

}  // namespace
}  // namespace tess::platform
