/*
 * Tests reading PBP containers from memory. The header holds a version word and eight part
 * offsets, and each part runs from its offset to the next one, the last to the end of the file.
 * Title and id come from the PARAM.SFO part, and a damaged header yields no info rather than an
 * error.
 */
#include "psp/pbp.hpp"

#include <gtest/gtest.h>

#include "support/iso_builder.hpp"
#include "support/pbp_builder.hpp"

namespace tess::psp::pbp {
namespace {

using test::MemoryReader;

const std::string ICON = "\x89PNG\r\n\x1a\n icon bytes";

TEST(Pbp, ReadsTitleIdAndIcon) {
  MemoryReader r(test::game_pbp("  Homebrew Game ", "NPUZ00001", ICON));
  iso9660::GameInfo info = read_game_info(r);
  EXPECT_EQ(info.title, "Homebrew Game");
  EXPECT_EQ(info.game_id, "NPUZ00001");
  EXPECT_EQ(read_part(r, Part::icon0_png), ICON);
  EXPECT_EQ(read_part(r, Part::data_psp), "PSP program");
  // Empty parts are no parts.
  EXPECT_EQ(read_part(r, Part::pic0_png), std::nullopt);
}

TEST(Pbp, LastPartRunsToTheEndOfTheFile) {
  MemoryReader r(test::build_pbp({"", "", "", "", "", "", "", "archive"}));
  EXPECT_EQ(read_part(r, Part::data_psar), "archive");
}

TEST(Pbp, ParsesTheHeader) {
  std::string pbp = test::build_pbp({"abc", "de", "", "", "", "", "", ""});
  auto h = parse_header(pbp);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 0x00010000u);
  // The header is 40 bytes, so part 0 starts at 40. The 3-byte "abc" puts part 1 at 43, and the
  // 2-byte "de" puts parts 2 to 7 at 45, since all of them are empty.
  EXPECT_EQ(h->offsets[0], 40u);
  EXPECT_EQ(h->offsets[1], 43u);
  EXPECT_EQ(h->offsets[7], 45u);
  // 39 bytes is one short of the header, so nothing parses.
  EXPECT_FALSE(parse_header(pbp.substr(0, 39)));
}

TEST(Pbp, DamagedFilesYieldNothing) {
  const std::string good = test::game_pbp("Game", "NPUZ00001", ICON);
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_magic = good;
  bad_magic[1] = 'X';
  std::string backwards = good;
  test::put_u32(backwards, 12, 20);  // the icon starts before the header ends
  std::string past_end = good;
  test::put_u32(past_end, 12, 1u << 30);  // the icon starts far past the end of the file
  std::string sfo_reversed = good;
  test::put_u32(sfo_reversed, 8, 1000);  // PARAM.SFO begins after the icon
  const Case cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 30)},
      {"bad magic", bad_magic},
      {"an offset inside the header", backwards},
      {"an offset past the end", past_end},
      {"offsets out of order", sfo_reversed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReader r(c.bytes);
    iso9660::GameInfo info = read_game_info(r);
    EXPECT_EQ(info.title, std::nullopt);
    EXPECT_EQ(info.game_id, std::nullopt);
  }
  MemoryReader r(past_end);
  EXPECT_EQ(read_part(r, Part::icon0_png), std::nullopt);
  // Cutting 5 bytes off the end only shortens the last part, so the header stays valid and the
  // earlier icon still reads whole.
  MemoryReader cut(good.substr(0, good.size() - 5));  // the last part cut short still reads
  EXPECT_EQ(read_part(cut, Part::icon0_png), ICON);
}

// DISC_ID is stored in integer format, so it is not taken as text and gives no id. TITLE is stored
// with a trailing NUL, which is not part of the title that is read.
TEST(Pbp, ValuesThatAreNotTextAreAbsent) {
  std::string sfo = test::build_sfo({{"DISC_ID", sfo::FMT_INT32, std::string("\1\0\0\0", 4)},
                                     {"TITLE", sfo::FMT_UTF8, std::string("Only title\0", 11)}});
  MemoryReader r(test::build_pbp({sfo, "", "", "", "", "", "", ""}));
  iso9660::GameInfo info = read_game_info(r);
  EXPECT_EQ(info.title, "Only title");
  EXPECT_EQ(info.game_id, std::nullopt);
}

}  // namespace
}  // namespace tess::psp::pbp
