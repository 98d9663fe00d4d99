/*
 * Tests how game info, the icon and named files are read out of ISO 9660 images. The RealDisc
 * suite builds a real disc once, along with CSO copies of it and an unreadable ".zso", and reads
 * them by path. The other tests put together discs sector by sector with hand_disc and read them
 * through MemoryReader, whose counters show how many reads or decoded blocks a lookup cost.
 * Together they cover how paths are normalised, how PARAM.SFO falls back to UMD_DATA.BIN, how far
 * the descriptor search goes, damaged and oversized directory records, and how a CSO decodes only
 * the blocks on the path.
 */
#include "psp/iso9660.hpp"

#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "psp/cso_read.hpp"
#include "support/cso_writer.hpp"
#include "support/iso_builder.hpp"
#include "support/test_server.hpp"

namespace tess::psp::iso9660 {
namespace {

namespace fs = std::filesystem;
using test::BlockForm;
using test::dir_record;
using test::directory;
using test::MemoryReader;
using test::place;
using test::volume_descriptor;

// An 8-byte header and 3000 filler bytes make the icon span two 2048-byte sectors.
const std::string ICON = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'i');

// A real disc made by xorriso, as a plain ISO and as CSO images.
class RealDisc : public ::testing::Test {
 protected:
  // Runs once for the whole suite. dir_ is a heap pointer so the directory lives until
  // TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    fs::path tree = *dir_ / "tree";
    // The title is padded with spaces so the tests can check that it is trimmed.
    test::write_file(tree / "PSP_GAME" / "PARAM.SFO", test::game_sfo("  Some Game  ", "ULUS10041"));
    test::write_file(tree / "PSP_GAME" / "ICON0.PNG", ICON);
    test::write_file(tree / "UMD_DATA.BIN", "ULUS-10041|0123456789ABCDEF|0001|G");
    test::write_file(tree / "README", "read me");
    test::make_iso(tree, *dir_ / "game.iso");
    std::string iso = test::read_file(*dir_ / "game.iso");
    // Mixed block forms with alignment, as real compressors write them.
    test::CsoOptions opt;
    // Block forms follow the block index mod 3: block 0 plain, 1 zlib, 2 deflate, 3 plain again,
    // and so on.
    opt.align = 2;
    opt.form = [](std::uint64_t b) {
      return b % 3 == 0 ? BlockForm::plain : b % 3 == 1 ? BlockForm::zlib : BlockForm::deflate;
    };
    test::write_file(*dir_ / "game.cso", test::make_cso(iso, opt));
    // Default options, with an upper-case extension, to check that the extension is matched
    // without regard to case.
    test::write_file(*dir_ / "game.ZSO", test::make_cso(iso));
    // The "ZISO" magic followed by raw ISO bytes, which cannot be read as a compressed image.
    test::write_file(*dir_ / "real.zso", "ZISO" + iso);
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path image(const char* name) { return *dir_ / name; }

  static test::TempDir* dir_;
};
test::TempDir* RealDisc::dir_ = nullptr;

TEST_F(RealDisc, ReadsGameInfoFromIsoAndCso) {
  for (const char* name : {"game.iso", "game.cso", "game.ZSO"}) {
    SCOPED_TRACE(name);
    GameInfo info = read_game_info(image(name));
    EXPECT_EQ(info.title, "Some Game");
    EXPECT_EQ(info.game_id, "ULUS10041");
    EXPECT_EQ(extract_icon(image(name)), ICON);
  }
}

// An unreadable image, a missing path or a folder gives empty results rather than an exception.
TEST_F(RealDisc, UnreadableImagesGiveNothing) {
  // A ".zso" whose magic is not "CISO", a missing file, and a folder.
  for (const fs::path& p : {image("real.zso"), image("missing.iso"), *dir_ / "tree"}) {
    SCOPED_TRACE(p);
    GameInfo info = read_game_info(p);
    EXPECT_FALSE(info.title);
    EXPECT_FALSE(info.game_id);
    EXPECT_FALSE(extract_icon(p));
    EXPECT_FALSE(read_file(p, "UMD_DATA.BIN"));
  }
}

// open_reader picks the reader by extension. A bad magic throws Error and a missing file throws
// NotFound.
TEST_F(RealDisc, OpenReaderPicksTheReaderByExtension) {
  EXPECT_NE(dynamic_cast<CsoReader*>(open_reader(image("game.ZSO")).get()), nullptr);
  EXPECT_NE(dynamic_cast<ImageFile*>(open_reader(image("game.iso")).get()), nullptr);
  EXPECT_THROW(open_reader(image("real.zso")), Error);
  EXPECT_THROW(open_reader(image("missing.cso")), NotFound);
}

// Backslashes, leading, trailing and doubled slashes, ".", ".." and differences of case must all
// find the same entry.
TEST_F(RealDisc, PathFormsFindTheSameFile) {
  std::string sfo = test::game_sfo("  Some Game  ", "ULUS10041");
  for (const char* target : {"PSP_GAME/PARAM.SFO", "PSP_GAME\\PARAM.SFO", "/psp_game//param.sfo/",
                             "PSP_GAME/./PARAM.SFO", "PSP_GAME/../PSP_GAME/Param.Sfo"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(read_file(image("game.cso"), target), sfo);
    EXPECT_EQ(read_file(image("game.iso"), target), sfo);
  }
  EXPECT_EQ(read_file(image("game.iso"), "PSP_GAME/../UMD_DATA.BIN"),
            "ULUS-10041|0123456789ABCDEF|0001|G");
}

TEST_F(RealDisc, MissingFilesAndDirectoriesGiveNull) {
  // xorriso records the name without extension as 'README.;1'.
  EXPECT_EQ(read_file(image("game.iso"), "README."), "read me");
  // The root, directories, a name missing the trailing dot of its recorded form, a path that goes
  // through a file, and bare "." or ".." all give nullopt.
  for (const char* target : {"", "/", "PSP_GAME", "PSP_GAME/", "README", "PSP_GAME/NOPE.BIN",
                             "UMD_DATA.BIN/X", "PSP_GAME/PARAM.SFO/PARAM.SFO", ".", ".."}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(read_file(image("game.iso"), target));
  }
}

// A disc assembled by hand: descriptor at 16, terminator at 17, the root at `r` (18 unless
// given), PSP_GAME after it, then PARAM.SFO and UMD_DATA.BIN when given.
std::string hand_disc(const std::optional<std::string>& sfo, const std::optional<std::string>& umd,
                      std::uint32_t r = 18) {
  // place writes each sector at its number times 2048 and grows img as needed. The one-byte names
  // "\0" and "\1" are a directory's self and parent records.
  std::string img;
  std::vector<std::string> root{dir_record(std::string_view("\0", 1), r, 2048, true),
                                dir_record("\1", r, 2048, true),
                                dir_record("PSP_GAME", r + 1, 2048, true)};
  std::vector<std::string> game{dir_record(std::string_view("\0", 1), r + 1, 2048, true),
                                dir_record("\1", r, 2048, true)};
  // Files start two sectors past the root, just after PSP_GAME.
  std::size_t next = r + 2;
  if (sfo) {
    game.push_back(dir_record("PARAM.SFO;1", static_cast<std::uint32_t>(next),
                              static_cast<std::uint32_t>(sfo->size()), false));
    place(img, next, *sfo);
    // Skips the sectors the SFO fills plus one spare: a 100-byte SFO at sector 20 gives next = 20
    // + 1 + 1 = 22.
    next += (sfo->size() + 2047) / 2048 + 1;
  }
  if (umd) {
    root.push_back(dir_record("UMD_DATA.BIN;1", static_cast<std::uint32_t>(next),
                              static_cast<std::uint32_t>(umd->size()), false));
    place(img, next, *umd);
  }
  // Type 1 is the primary descriptor, pointing at a 2048-byte root at r, and 255 is the set
  // terminator.
  place(img, 16, volume_descriptor(1, r, 2048));
  place(img, 17, volume_descriptor(255));
  place(img, r, directory(root));
  place(img, r + 1, directory(game));
  return img;
}

TEST(ReadGameInfo, TakesTrimmedTextAndFallsBackToUmdData) {
  using sfo::FMT_INT32;
  using sfo::FMT_UTF8;
  using test::build_sfo;
  const std::string umd = "ULJM-05001|0123456789ABCDEF|0001|G";
  struct Case {
    const char* name;
    std::optional<std::string> sfo;
    std::optional<std::string> umd;
    std::optional<std::string> title, game_id;
    // Tells whether UMD_DATA.BIN was consulted, which the test infers from the read count.
    bool umd_read;
  } cases[] = {
      {"both in PARAM.SFO", test::game_sfo("  Title  ", "ULUS10001"), umd, "Title", "ULUS10001",
       false},
      {"white-space title", test::game_sfo("\xe3\x80\x80 \t\xc2\xa0", "ULUS10001"), umd,
       std::nullopt, "ULUS10001", false},
      {"DISC_ID present, TITLE missing", test::game_sfo("", "ULUS10001"), umd, std::nullopt,
       "ULUS10001", false},
      {"DISC_ID missing", test::game_sfo("Title", ""), umd, "Title", "ULJM-05001", true},
      {"DISC_ID empty", build_sfo({{"DISC_ID", FMT_UTF8, std::string(4, '\0')}}), umd, std::nullopt,
       "ULJM-05001", true},
      {"no PARAM.SFO", std::nullopt, umd, std::nullopt, "ULJM-05001", true},
      {"UMD_DATA.BIN without bar in its first 64 bytes", std::nullopt,
       "  " + std::string(62, 'X') + "|rest", std::nullopt, std::string(62, 'X'), true},
      {"UMD_DATA.BIN of white space", std::nullopt, "  |x", std::nullopt, std::nullopt, true},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"TITLE a number ends the reading",
       build_sfo({{"TITLE", FMT_INT32, std::string("\1\0\0\0", 4)}}), umd, std::nullopt,
       std::nullopt, false},
      {"TITLE the number 0 is absent",
       build_sfo({{"TITLE", FMT_INT32, std::string(4, '\0')}, {"DISC_ID", FMT_UTF8, "ID1"}}), umd,
       std::nullopt, "ID1", false},
      {"DISC_ID raw bytes end the reading",
       build_sfo({{"TITLE", FMT_UTF8, "T"}, {"DISC_ID", 0, "raw"}}), umd, "T", std::nullopt, false},
      {"DISC_ID empty raw bytes is absent",
       build_sfo({{"TITLE", FMT_UTF8, "T"}, {"DISC_ID", 0, ""}}), umd, "T", "ULJM-05001", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(hand_disc(c.sfo, c.umd));
    GameInfo info = read_game_info(reader);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.game_id, c.game_id);
    // Looking up PARAM.SFO takes at most four reads (descriptor, two directories, the file);
    // UMD_DATA.BIN adds the descriptor and the root again, and the file.
    EXPECT_EQ(reader.reads() > 4, c.umd_read) << reader.reads();
  }
}

// Sectors 16 to 40 are blanked and the root moved to 50, so only the placed descriptors can be
// found. A UMD_DATA.BIN of "ID|" is found exactly when a primary descriptor is.
TEST(ReadFrom, SearchesSectors16To39ForThePrimaryDescriptor) {
  // The directories lie past sector 40, so sectors 16 to 40 are free for descriptors.
  const std::string primary = volume_descriptor(1, 50, 2048);
  const std::string blank(2048, '\0');
  auto disc = [&](const std::vector<std::pair<std::size_t, std::string>>& sectors) {
    std::string img = hand_disc(std::nullopt, "ID|", 50);
    for (std::size_t s = 16; s <= 40; ++s) place(img, s, blank);
    for (const auto& [sector, data] : sectors) place(img, sector, data);
    return img;
  };
  struct Case {
    const char* name;
    std::string image;
    bool found;
  } cases[] = {
      {"primary at 16", disc({{16, primary}}), true},
      {"blank sector, then primary", disc({{17, primary}}), true},
      {"supplementary, then primary", disc({{16, volume_descriptor(2)}, {17, primary}}), true},
      {"terminator first", disc({{16, volume_descriptor(255)}, {17, primary}}), false},
      {"primary at 39", disc({{39, primary}}), true},
      {"primary only at 40", disc({{40, primary}}), false},
      {"ends before sector 16 + 190 bytes", disc({{16, primary}}).substr(0, 16 * 2048 + 189),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader(c.image);
    EXPECT_EQ(read_from(reader, "UMD_DATA.BIN").has_value(), c.found);
  }
}

// The root is 4096 bytes at sector 18, so it takes sector 19 as well, overwriting PSP_GAME. After
// the zero padding of its first sector, parsing goes on in the second.
TEST(ReadFrom, ReadsDamagedDirectoriesAsFarAsTheyGo) {
  std::string img = hand_disc(std::nullopt, std::nullopt);
  place(img, 30, "first");
  place(img, 31, "second");
  place(img, 32, "third");
  // A root of two sectors: the first ends in zero bytes, the second holds more records.
  std::string sector1 = directory({dir_record(std::string_view("\0", 1), 18, 4096, true),
                                   dir_record("FIRST.BIN;1", 30, 5, false)});
  std::string sector2 = directory({dir_record("SECOND.BIN;1", 31, 6, false)});
  std::string short_record(20, '\0');
  short_record[0] = 20;
  // Puts a 20-byte record, too short to hold a name, right after SECOND.BIN. Parsing stops there,
  // so THIRD.BIN is never reached.
  sector2.replace(dir_record("SECOND.BIN;1", 31, 6, false).size(), 20, short_record);
  std::string after = dir_record("THIRD.BIN;1", 32, 5, false);
  sector2.replace(dir_record("SECOND.BIN;1", 31, 6, false).size() + 20, after.size(), after);
  place(img, 16, volume_descriptor(1, 18, 4096));
  place(img, 18, sector1 + sector2);
  place(img, 20, std::string(2048, '\0'));
  MemoryReader reader(img);
  EXPECT_EQ(read_from(reader, "FIRST.BIN"), "first");
  EXPECT_EQ(read_from(reader, "second.bin"), "second");
  EXPECT_FALSE(read_from(reader, "THIRD.BIN"));  // after a record of 20 bytes
  // The three entries are the self record, FIRST.BIN and SECOND.BIN.
  EXPECT_EQ(detail::parse_dir(reader, {18, 4096}).size(), 3u);
}

// A file of 64 MiB plus one byte, or a directory of 0xFFFFFFFF bytes, is treated as absent instead
// of being read.
TEST(ReadFrom, OversizedRecordsAreAbsent) {
  std::string img = hand_disc(test::game_sfo("T", "ID"), std::nullopt);
  std::string huge_file = img;
  place(huge_file, 19, directory({dir_record("PARAM.SFO;1", 20, 64u << 20 | 1, false)}));
  std::string huge_dir = img;
  place(huge_dir, 18, directory({dir_record("PSP_GAME", 19, 0xFFFFFFFF, true)}));
  for (const std::string& image : {huge_file, huge_dir}) {
    MemoryReader reader(image);
    EXPECT_FALSE(read_from(reader, "PSP_GAME/PARAM.SFO"));
  }
}

// Only the icon's sector is undecodable. extract_icon throws, while game info, whose path avoids
// that sector, is still read.
TEST_F(RealDisc, UndecodableCsoBlockFailsTheIconButNotTheGameInfo) {
  std::string iso = test::read_file(image("game.iso"));
  std::uint32_t icon = test::iso_file_sector(image("game.iso"), "/PSP_GAME/ICON0.PNG");
  std::string cso = test::cso_with_broken_sector(iso, icon);
  fs::path broken = test::write_file(*dir_ / "broken.cso", cso);
  EXPECT_THROW(extract_icon(broken), Error);
  GameInfo info = read_game_info(broken);
  EXPECT_EQ(info.title, "Some Game");
}

// The image is padded to 1 GiB with zero blocks. Reading game info must not decode them.
TEST_F(RealDisc, GameInfoOfALargeCsoDecodesOnlyTheBlocksOnThePath) {
  std::string iso = test::read_file(image("game.iso"));
  test::CsoOptions opt;
  opt.total = std::uint64_t{1} << 30;  // 1 GiB; the blocks past the real data are zero blocks
  fs::path large = test::write_file(*dir_ / "large.cso", test::make_cso(iso, opt));
  CsoReader reader(large);
  ASSERT_EQ(reader.total(), std::uint64_t{1} << 30);
  GameInfo info = read_game_info(reader);
  EXPECT_EQ(info.title, "Some Game");
  EXPECT_EQ(info.game_id, "ULUS10041");
  // With one sector per block: the primary descriptor (sector 16), the root, PSP_GAME and
  // PARAM.SFO, each one sector here.
  EXPECT_EQ(reader.blocks_decoded(), 4u);
  // The game id from UMD_DATA.BIN costs its one block more; the root stays cached.
  EXPECT_EQ(read_from(reader, "UMD_DATA.BIN"), "ULUS-10041|0123456789ABCDEF|0001|G");
  // The root is served from cache, so only UMD_DATA.BIN's block adds to the count.
  EXPECT_EQ(reader.blocks_decoded(), 5u);
}

}  // namespace
}  // namespace tess::psp::iso9660
