/*
 * Tests ensure_structure, which lays out the card's folder tree and reports each entry of PSP_DIRS
 * as created or existed, in that list's order. Each test builds a card in a temporary directory,
 * calls ensure_structure on its path, then checks the result lists, the folders on disk and any
 * error thrown. A missing or non-folder card path gives NotFound. A blocked name or a card that
 * cannot be written gives a plain Error holding the system's message.
 */
#include "psp/structure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/errors.hpp"
#include "support/test_server.hpp"

namespace tess::psp::structure {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Copies PSP_DIRS into strings so that a result list can be compared with the whole layout in its
// declared order.
std::vector<std::string> all_entries() { return {PSP_DIRS.begin(), PSP_DIRS.end()}; }

TEST(Structure, EmptyCardGetsEveryFolderThenNothingOnSecondCall) {
  TempDir card;
  LayoutResult first = ensure_structure(card.path().string());
  EXPECT_EQ(first.created, all_entries());
  EXPECT_TRUE(first.existed.empty());

  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(card.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"ISO", "PSP", "SEPLUGINS"}));
  std::size_t under_psp = 0;
  // The nine entries name ISO, SEPLUGINS and seven folders under PSP; PSP itself is made only as
  // their parent.
  for (const auto& e : fs::directory_iterator(card / "PSP")) under_psp += e.is_directory();
  EXPECT_EQ(under_psp, 7u);

  // A second call on the same card must find everything already there, so calling it again changes
  // nothing.
  LayoutResult second = ensure_structure(card.path().string());
  EXPECT_TRUE(second.created.empty());
  EXPECT_EQ(second.existed, all_entries());
}

TEST(Structure, ExistingFolderAndLinkedFoldersCountAsExisting) {
  TempDir card, elsewhere;
  fs::create_directories(card / "PSP/GAME");
  fs::create_directories(elsewhere / "plugins");
  // A link to a folder stands at SEPLUGINS; it must be counted as existing, not replaced or
  // followed into an error.
  fs::create_directory_symlink(elsewhere / "plugins", card / "SEPLUGINS");

  LayoutResult r = ensure_structure(card.path().string());
  EXPECT_EQ(r.existed, (std::vector<std::string>{"PSP/GAME", "SEPLUGINS"}));
  std::vector<std::string> rest = all_entries();
  std::erase(rest, "PSP/GAME");
  std::erase(rest, "SEPLUGINS");
  EXPECT_EQ(r.created, rest);
}

TEST(Structure, CardPathThroughLinkIsAccepted) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // Nine is every entry of PSP_DIRS, and the folders land inside the link's target.
  EXPECT_EQ(ensure_structure((dir / "link").string()).created.size(), 9u);
  EXPECT_TRUE(fs::is_directory(dir / "real/PSP/THEME"));
}

TEST(Structure, MissingOrFileCardPathIsNotFoundAndCreatesNothing) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  for (std::string path :
       {(dir / "absent").string(), (dir / "file").string(), (dir / "absent/").string()}) {
    try {
      ensure_structure(path);
      ADD_FAILURE() << path;
    } catch (const NotFound& e) {
      EXPECT_EQ(std::string(e.what()), "Card path not found: " + path);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

// A name taken by a file stops the layout at that entry with an ordinary (not a not-found)
// failure; the entries before it stay created.
TEST(Structure, FileInTheWayStopsAtItsEntry) {
  // Each case puts a file where an entry's folder belongs. made_before lists the entries that come
  // before it in PSP_DIRS order. A file named PSP blocks all seven subfolders, so only ISO gets
  // made.
  struct Case {
    const char* file;
    std::vector<std::string> made_before;
  } cases[] = {
      {"ISO", {}},
      {"PSP", {"ISO"}},
      {"SEPLUGINS",
       {"ISO", "PSP/GAME", "PSP/GAME150", "PSP/SAVEDATA", "PSP/SYSTEM", "PSP/COMMON", "PSP/CHEATS",
        "PSP/THEME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir card;
    test::write_file(card / c.file, "x");
    try {
      ensure_structure(card.path().string());
      ADD_FAILURE() << "no failure";
    } catch (const NotFound& e) {
      ADD_FAILURE() << "not-found failure: " << e.what();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("File exists"), std::string::npos) << e.what();
    }
    for (std::string_view entry : PSP_DIRS) {
      bool made =
          std::find(c.made_before.begin(), c.made_before.end(), entry) != c.made_before.end();
      EXPECT_EQ(fs::is_directory(card / entry), made) << entry;
    }
  }
}

TEST(Structure, ReadOnlyCardFailsWithThePlatformsError) {
  TempDir card;
#ifdef __linux__
  // Root writes into any folder regardless of its mode; a read-only mount stops it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // A read-only tmpfs mounted over the temporary folder makes creation fail even for root.
  if (::mount("tmpfs", card.path().c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  const char* expected = "Read-only file system";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::permissions(card.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const char* expected = "Permission denied";
#endif
  try {
    ensure_structure(card.path().string());
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    // The failure comes on ISO, the first entry, as the system text, a colon and the quoted path.
    EXPECT_EQ(std::string(e.what()), std::string(expected) + ": '" + (card / "ISO").string() + "'");
  }
#ifdef __linux__
  ::umount(card.path().c_str());
#endif
}

}  // namespace
}  // namespace tess::psp::structure
