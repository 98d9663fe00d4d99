#include "psp/clone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "support/test_server.hpp"

namespace tess::psp::clone {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(CloneSlug, KeepsAsciiWordCharactersAndHyphenatesSpaces) {
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"Golden card", "Golden-card"},
      {"  padded  ", "padded"},
      {"two  spaces", "two--spaces"},
      {"a_b-c 9", "a_b-c-9"},
      {"../etc/passwd", "etcpasswd"},
      {"back\\slash.dot", "backslashdot"},
      {"Carte \xc3\xa9t\xc3\xa9", "Carte-t"},  // non-ASCII letters go, leaving no gap
      {"!!!", "image"},
      {"\xc3\xa9\xc3\xa8", "image"},
      {"   ", "image"},
      {"", "image"},
      {"--", "--"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_slug(c.name), c.slug) << c.name;
}

TEST(CloneNormalPath, CollapsesSlashesAndDotsButKeepsDotDot) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/Volumes/CARD", "/Volumes/CARD"},
      {"/Volumes//CARD/", "/Volumes/CARD"},
      {"//Volumes/./CARD/.", "/Volumes/CARD"},
      {"/Volumes/../CARD", "/Volumes/../CARD"},
      {"/", "/"},
      {"///", "/"},
      {"./rel/./x/", "rel/x"},
      {".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::_normal_path(c.in), c.out) << c.in;
}

TEST(CloneSkip, JudgesTheFinalName) {
  for (auto name : SKIP) EXPECT_TRUE(detail::_skip(fs::path("card/PSP") / name)) << name;
  EXPECT_TRUE(detail::_skip("PSP/._EBOOT.PBP"));
  EXPECT_TRUE(detail::_skip("._"));
  EXPECT_FALSE(detail::_skip(".Trashes/file"));  // only the final name counts here
  EXPECT_FALSE(detail::_skip(".hidden"));
  EXPECT_FALSE(detail::_skip("_.x"));
  EXPECT_FALSE(detail::_skip(".DS_Store2"));
}

std::vector<std::string> sorted_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CloneFiles, WalksEveryDepthWithoutEnteringLinkedFolders) {
  TempDir dir;
  fs::path root = dir / "card";
  test::write_file(root / "top.txt", "t");
  test::write_file(root / ".hidden", "h");
  test::write_file(root / "PSP/GAME/X/EBOOT.PBP", "e");
  test::write_file(dir / "outside/secret.bin", "s");
  fs::create_directories(root / "empty/deeper");
  fs::create_symlink(dir / "outside", root / "linked-folder");
  fs::create_symlink(dir / "outside/secret.bin", root / "linked-file");
  fs::create_symlink(dir / "missing", root / "dangling");

  std::vector<std::string> want = {".hidden", "PSP/GAME/X/EBOOT.PBP", "linked-file", "top.txt"};
  EXPECT_EQ(sorted_strings(detail::_files(root)), want);
  EXPECT_EQ(sorted_strings(detail::_files(root, detail::SkipRule::ignore)), want);
}

TEST(CloneFiles, SkipRuleCoversEveryComponentBelowTheRoot) {
  TempDir dir;
  // The root's own name is not judged: a card may be mounted under any name.
  fs::path root = dir / "._card";
  test::write_file(root / "keep.txt", "k");
  test::write_file(root / ".Trashes/501/trash.txt", "x");
  test::write_file(root / "PSP/._GAME/inside.txt", "x");
  test::write_file(root / "PSP/GAME/._EBOOT.PBP", "x");
  test::write_file(root / "PSP/GAME/EBOOT.PBP", "e");
  test::write_file(root / "a/b/.DS_Store", "x");

  EXPECT_EQ(sorted_strings(detail::_files(root)),
            (std::vector<std::string>{"PSP/GAME/EBOOT.PBP", "keep.txt"}));
  EXPECT_EQ(detail::_files(root, detail::SkipRule::ignore).size(), 6u);
}

TEST(CloneFiles, MissingRootIsNotFound) {
  TempDir dir;
  EXPECT_THROW(detail::_files(dir / "nope"), NotFound);
}

}  // namespace
}  // namespace tess::psp::clone
