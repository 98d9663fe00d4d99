/*
 * Checks a Folder opened once on a path: names() lists every entry, hidden files and dangling
 * links included, and can be called again. status() looks entries up by name inside that folder
 * and follows links only when asked. It reports failure either by throwing NotFound, with the full
 * path in the message, or through an error_code.
 */
#include "platform/folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "support/test_server.hpp"

namespace tess::platform {
namespace {

TEST(Folder, ListsNamesAndLooksAtThemRelativeToItself) {
  test::TempDir dir;
  test::write_file(dir / "game.iso", "12345");
  test::write_file(dir / ".hidden", "");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  Folder folder = Folder::open(dir.path());
  std::vector<std::string> names = folder.names();
  // names() gives no order the test can rely on, so the list is sorted before it is compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "dangling", "game.iso", "sub"}));
  EXPECT_EQ(folder.names().size(), 4u);  // listed again from the start

  EXPECT_EQ(folder.status("game.iso", Links::follow).size, 5u);
  EXPECT_EQ(folder.status("sub", Links::follow).kind, FileKind::folder);
  EXPECT_EQ(folder.status("dangling", Links::no_follow).kind, FileKind::symlink);
  std::error_code ec;
  folder.status("dangling", Links::follow, ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  try {
    folder.status("gone", Links::follow);
    ADD_FAILURE() << "a missing entry has a status";
  } catch (const NotFound& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "gone").string()), std::string::npos);
  }
  // The explicit length of 10 keeps the NUL and the trailing x (eight letters plus two bytes),
  // which a C string would cut off at the NUL; such a name must come back as not found.
  folder.status(std::string("game.iso\0x", 10), Links::follow, ec);
  EXPECT_TRUE(is_not_found(ec));

  EXPECT_THROW(Folder::open(dir / "missing"), NotFound);
  EXPECT_THROW(Folder::open(dir / "game.iso"), NotFound);  // a path through a file
}

}  // namespace
}  // namespace tess::platform
