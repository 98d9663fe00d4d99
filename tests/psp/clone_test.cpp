/*
 * Tests for the card clone module: the helpers that turn an image name into a folder slug,
 * normalise paths, judge which names a capture leaves out, and walk a card's files and empty
 * folders, followed by capture and apply run end to end. The image tests point HOME at a temporary
 * folder, so images land under its .tessarine/card-images, and each test builds its own card tree
 * in temporary folders. Apply is checked to recreate recorded empty folders, to cope with
 * manifests that have no usable folder list, and to leave the target card's PSP/SAVEDATA
 * untouched.
 */
#include "psp/clone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "support/test_server.hpp"
#include "support/tree_snapshot.hpp"

namespace tess::psp::clone {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Outer spaces are dropped, and each inner space becomes one hyphen, so two spaces give two
// hyphens. Slashes, backslashes and dots vanish, so a slug cannot climb folders. Non-ASCII bytes
// vanish too. A name with no ASCII word character or hyphen left falls back to "image", while a
// name of hyphens alone is kept as it is.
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
  // Streaming the input after a failed check names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(detail::slug(c.name), c.slug) << c.name;
}

// Runs of slashes collapse, single-dot components and a trailing slash are dropped, but .. is kept
// literally rather than resolved against its parent. The root stays "/", a relative path loses its
// leading "./", and a lone "." stays ".".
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
  for (const auto& c : cases) EXPECT_EQ(detail::normal_path(c.in), c.out) << c.in;
}

// Every name in SKIP is judged skipped, and so is any name that starts with ._, even the bare
// "._". Only the last component is looked at, so a file inside .Trashes passes. The match is
// exact, so .DS_Store2 and other hidden names are kept.
TEST(CloneSkip, JudgesTheFinalName) {
  for (auto name : SKIP) EXPECT_TRUE(detail::skip(fs::path("card/PSP") / name)) << name;
  EXPECT_TRUE(detail::skip("PSP/._EBOOT.PBP"));
  EXPECT_TRUE(detail::skip("._"));
  EXPECT_FALSE(detail::skip(".Trashes/file"));  // only the final name counts here
  EXPECT_FALSE(detail::skip(".hidden"));
  EXPECT_FALSE(detail::skip("_.x"));
  EXPECT_FALSE(detail::skip(".DS_Store2"));
}

// Sorting the generic, forward-slash strings makes each comparison independent of walk order and
// of the platform's separator.
std::vector<std::string> sorted_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Regular files at every depth are listed, hidden ones included. A link to a file is listed like a
// file, a link to a folder is not entered, and a dangling link is left out, so nothing outside the
// card is reached. Empty folders add nothing. SkipRule::ignore gives the same list because no name
// here is skipped.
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
  EXPECT_EQ(sorted_strings(detail::files(root)), want);
  EXPECT_EQ(sorted_strings(detail::files(root, detail::SkipRule::ignore)), want);
}

// With the default rule, a skipped component anywhere below the root removes its whole subtree, as
// .Trashes and ._GAME do, or removes the single file it names. With SkipRule::ignore all six files
// come back.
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

  EXPECT_EQ(sorted_strings(detail::files(root)),
            (std::vector<std::string>{"PSP/GAME/EBOOT.PBP", "keep.txt"}));
  EXPECT_EQ(detail::files(root, detail::SkipRule::ignore).size(), 6u);
}

// A root that does not exist throws NotFound rather than giving an empty list.
TEST(CloneFiles, MissingRootIsNotFound) {
  TempDir dir;
  EXPECT_THROW(detail::files(dir / "nope"), NotFound);
}

// A folder is listed when nothing captured lies below it. That covers the innermost folder of a
// chain of empty ones, a folder whose only contents are skipped names (ISO/VIDEO), and a folder
// whose only entry is a link to a folder (links). ISO is not listed because ISO/VIDEO is. Skipped
// folders and links to folders are never listed, and a folder holding a file link counts as
// holding a file.
TEST(CloneEmptyFolders, ListsTheFoldersThatHoldNothingCaptured) {
  TempDir dir;
  fs::path root = dir / "card";
  test::write_file(root / "PSP/GAME/X/EBOOT.PBP", "e");
  fs::create_directories(root / "PSP/SAVEDATA");
  fs::create_directories(root / "PSP/GAME150");
  fs::create_directories(root / "deep/a/b");             // only the innermost is listed
  test::write_file(root / "ISO/.DS_Store", "x");         // holds only what a capture leaves out
  test::write_file(root / "ISO/VIDEO/._clip.mp4", "x");  // the same one level down
  fs::create_directories(root / ".Trashes/501");         // left out with what is inside
  fs::create_directories(root / "._folder");
  test::write_file(dir / "outside/x.bin", "x");
  fs::create_symlink(dir / "outside", root / "SEPLUGINS");  // a linked folder is not a folder
  fs::create_directories(root / "links");
  fs::create_symlink(dir / "outside", root / "links/to-folder");
  fs::create_directories(root / "file-link");
  fs::create_symlink(dir / "outside/x.bin", root / "file-link/x.bin");

  EXPECT_EQ(
      sorted_strings(detail::empty_folders(root)),
      (std::vector<std::string>{"ISO/VIDEO", "PSP/GAME150", "PSP/SAVEDATA", "deep/a/b", "links"}));
  EXPECT_THROW(detail::empty_folders(dir / "nope"), NotFound);
}

// Each test gets its own HOME, so capture writes images under it, and image() maps a slug to that
// image's folder. env_ is declared after home_, so HOME is set only once the folder exists, and
// ScopedEnv is torn down before the folder is removed.
class CloneImages : public ::testing::Test {
 protected:
  fs::path image(const std::string& slug) const { return home_ / ".tessarine/card-images" / slug; }

  TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
  TempDir work_;
};

// The card holds one 5-byte file and four folders, SEPLUGINS holding only a skipped .DS_Store.
// Capture counts one file and records all four folders. Applying the image to a blank folder
// writes the file and recreates each folder empty.
TEST_F(CloneImages, ApplyRebuildsTheEmptyFoldersOfTheCapturedCard) {
  fs::path card = work_ / "prepared";
  test::write_file(card / "PSP/GAME/X/EBOOT.PBP", "eboot");
  for (auto f : {"PSP/SAVEDATA", "PSP/GAME150", "ISO/VIDEO", "SEPLUGINS"}) {
    fs::create_directories(card / f);
  }
  test::write_file(card / "SEPLUGINS/.DS_Store", "x");
  CaptureResult captured = capture(card.string(), "Layout");
  EXPECT_EQ(captured.files, 1u);

  // The five members first, as they always were, then the folders.
  std::string manifest = test::read_file(image("Layout") / "manifest.json");
  // The leading newline and two-space indent tie each find to a top-level member of the
  // pretty-printed manifest.
  std::string::size_type source = manifest.find("\n  \"source\": ");
  std::string::size_type folders = manifest.find("\n  \"empty_folders\": [");
  ASSERT_NE(source, std::string::npos) << manifest;
  ASSERT_NE(folders, std::string::npos) << manifest;
  EXPECT_LT(source, folders);
  // list_images reads the recorded folders back as data, and they are sorted so the test does not
  // depend on their order.
  auto listed = list_images();
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> recorded;
  for (const auto& v : listed[0].at("empty_folders").as_array()) {
    recorded.emplace_back(v.as_string());
  }
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded,
            (std::vector<std::string>{"ISO/VIDEO", "PSP/GAME150", "PSP/SAVEDATA", "SEPLUGINS"}));

  fs::path blank = work_ / "blank";
  fs::create_directories(blank);
  ApplyResult written = clone::apply("Layout", blank.string());
  EXPECT_EQ(written.files, 1u);
  EXPECT_EQ(written.bytes, 5u);
  for (auto f : {"PSP/SAVEDATA", "PSP/GAME150", "ISO/VIDEO", "SEPLUGINS"}) {
    EXPECT_TRUE(fs::is_directory(blank / f)) << f;
    EXPECT_TRUE(fs::is_empty(blank / f)) << f;
  }
  EXPECT_EQ(test::read_file(blank / "PSP/GAME/X/EBOOT.PBP"), "eboot");
}

// Apply still copies the image's one file when the folder list is absent, the manifest is missing
// or cannot be parsed, or empty_folders is not an array. From an array it takes only non-empty
// relative strings with no . or .. component, so only PSP/SAVEDATA is created in the last case.
TEST_F(CloneImages, ImagesWithoutAUsableFolderListApplyTheirFiles) {
  // An image as captured before empty folders were recorded: the five members only.
  const std::string old_manifest =
      "{\n  \"name\": \"Old\",\n  \"created\": 1700000000.5,\n  \"bytes\": 3,\n  "
      "\"files\": 1,\n  \"source\": \"/Volumes/OLD\"\n}";
  struct Case {
    std::string label, manifest;
    std::vector<std::string> folders;  // what apply creates besides the files' folders
  } cases[] = {
      {"captured before the list", old_manifest, {}},
      {"no manifest", "", {}},
      {"not JSON", "{\"empty_folders\": [", {}},
      {"not a list", R"({"empty_folders": "PSP/SAVEDATA"})", {}},
      {"unsafe members passed over",
       R"({"empty_folders": ["PSP/SAVEDATA", "/abs", "../up", "a/../../up", "./PSP", 7, ""]})",
       {"PSP/SAVEDATA"}},
  };
  // Each case rebuilds the "old" image from scratch, removing the previous case's folder first,
  // and applies it to a fresh card.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir card;
    fs::path slug_dir = image("old");
    fs::remove_all(slug_dir);
    test::write_file(slug_dir / "data/ISO/a.iso", "iso");
    if (!c.manifest.empty()) test::write_file(slug_dir / "manifest.json", c.manifest);

    ApplyResult written = clone::apply("old", card.path().string());
    EXPECT_EQ(written.files, 1u);
    EXPECT_EQ(test::read_file(card / "ISO/a.iso"), "iso");
    std::vector<std::string> folders;
    for (const auto& e : fs::recursive_directory_iterator(card.path())) {
      if (e.is_directory()) folders.push_back(e.path().lexically_relative(card.path()));
    }
    std::sort(folders.begin(), folders.end());
    // The expected folders are ISO, from the file's own path, plus each listed folder and its
    // parent. PSP/SAVEDATA brings PSP with it, and unique drops the repeats.
    std::vector<std::string> want = {"ISO"};
    for (const auto& f : c.folders) {
      want.push_back(f);
      want.push_back(fs::path(f).parent_path());
    }
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(folders, want);
    // Neither escaping member may have been created outside the card.
    EXPECT_FALSE(fs::exists(card.path().parent_path() / "up"));
    EXPECT_FALSE(fs::exists("/abs"));
  }
}

// The card's saves are its own: an image that holds saves (captured from a card that had
// them) writes every other file and nothing into the card's PSP/SAVEDATA, whatever the
// letter case of the image's folders.
TEST_F(CloneImages, ApplyLeavesTheCardsSavesAlone) {
  // The master's save is captured under PSP/SAVEDATA. A second save is then put straight into the
  // image under lower-case psp/savedata, found through the slug "With-saves" of the name "With
  // saves".
  fs::path master = work_ / "master";
  test::write_file(master / "SEPLUGINS/game.txt", "plugins");
  test::write_file(master / "PSP/SAVEDATA/ULUS10041DATA00/DATA.BIN", "master's progress");
  fs::create_directories(master / "PSP/SAVEDATA/EMPTYSAVE");
  capture(master.string(), "With saves");
  test::write_file(image("With-saves") / "data/psp/savedata/ULES00151/DATA.BIN", "lower case");

  fs::path card = work_ / "card";
  test::write_file(card / "PSP/SAVEDATA/ULUS10041DATA00/DATA.BIN", "my progress");
  test::write_file(card / "PSP/SAVEDATA/NPJH00099/DATA.BIN", "mine too");
  const auto saves_before = test::tree_snapshot(card / "PSP/SAVEDATA");

  // Only SEPLUGINS/game.txt, 7 bytes, is written. The card's saves match the snapshot taken before
  // apply, so neither the master's saves nor its empty save folder reach the card, and no
  // lower-case psp folder appears.
  ApplyResult written = clone::apply("With-saves", card.string());
  EXPECT_EQ(written.files, 1u);
  EXPECT_EQ(written.bytes, 7u);
  EXPECT_EQ(test::read_file(card / "SEPLUGINS/game.txt"), "plugins");
  EXPECT_EQ(test::tree_snapshot(card / "PSP/SAVEDATA"), saves_before);
  EXPECT_FALSE(fs::exists(card / "psp"));
}

}  // namespace
}  // namespace tess::psp::clone
