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

const std::string ICON = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'i');

// A real disc made by xorriso, as a plain ISO and as CSO images.
class RealDisc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    fs::path tree = *dir_ / "tree";
    test::write_file(tree / "PSP_GAME" / "PARAM.SFO", test::game_sfo("  Some Game  ", "ULUS10041"));
    test::write_file(tree / "PSP_GAME" / "ICON0.PNG", ICON);
    test::write_file(tree / "UMD_DATA.BIN", "ULUS-10041|0123456789ABCDEF|0001|G");
    test::write_file(tree / "README", "read me");
    test::make_iso(tree, *dir_ / "game.iso");
    std::string iso = test::read_file(*dir_ / "game.iso");
    // Mixed block forms with alignment, as real compressors write them.
    test::CsoOptions opt;
    opt.align = 2;
    opt.form = [](std::uint64_t b) {
      return b % 3 == 0 ? BlockForm::plain : b % 3 == 1 ? BlockForm::zlib : BlockForm::deflate;
    };
    test::write_file(*dir_ / "game.cso", test::make_cso(iso, opt));
    test::write_file(*dir_ / "game.ZSO", test::make_cso(iso));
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

TEST_F(RealDisc, OpenReaderPicksTheReaderByExtension) {
  EXPECT_NE(dynamic_cast<CsoReader*>(open_reader(image("game.ZSO")).get()), nullptr);
  EXPECT_NE(dynamic_cast<ImageFile*>(open_reader(image("game.iso")).get()), nullptr);
  EXPECT_THROW(open_reader(image("real.zso")), Error);
  EXPECT_THROW(open_reader(image("missing.cso")), NotFound);
}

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
  for (const char* target : {"", "/", "PSP_GAME", "PSP_GAME/", "README", "PSP_GAME/NOPE.BIN",
                             "UMD_DATA.BIN/X", "PSP_GAME/PARAM.SFO/PARAM.SFO", ".", ".."}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(read_file(image("game.iso"), target));
  }
}

}  // namespace
}  // namespace tess::psp::iso9660
