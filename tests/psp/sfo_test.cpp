#include "psp/sfo.hpp"

#include <gtest/gtest.h>

#include "support/iso_builder.hpp"

namespace tess::psp::sfo {
namespace {

using test::build_sfo;
using test::put_u32;
using test::SfoEntry;

TEST(ParseSfo, ReadsTheThreeValueKinds) {
  std::string blob = build_sfo({
      {"TITLE", FMT_UTF8, std::string("Some Game") + std::string(7, '\0'), 16},
      {"DISC_ID", FMT_UTF8_SPECIAL, "ULUS10041"},  // no zero byte inside its length
      {"PARENTAL_LEVEL", FMT_INT32, std::string("\x05\0\0\0", 4)},
      {"WIDE", FMT_INT32, std::string("\x01\x02\x03\x04\xff\xff\xff\xff", 8)},
      {"SHORT", FMT_INT32, std::string("\x07\x08", 2)},
      {"OTHER", 0x0000, std::string("a\0b", 3)},
      {"BAD", FMT_UTF8, "caf\xff\xe9!"},
  });
  SfoMap map = parse_sfo(blob);
  std::vector<std::pair<std::string, Value>> want{
      {"TITLE", std::string("Some Game")},
      {"DISC_ID", std::string("ULUS10041")},
      {"PARENTAL_LEVEL", std::uint32_t{5}},
      {"WIDE", std::uint32_t{0x04030201}},
      {"SHORT", RawBytes{std::string("\x07\x08", 2)}},
      {"OTHER", RawBytes{std::string("a\0b", 3)}},
      {"BAD", std::string("caf\xEF\xBF\xBD\xEF\xBF\xBD!")},
  };
  EXPECT_EQ(map.entries, want);
  ASSERT_NE(map.find("DISC_ID"), nullptr);
  EXPECT_EQ(map.find("MISSING"), nullptr);
}

TEST(ParseSfo, InvalidBlobsAreEmpty) {
  std::string good = build_sfo({{"TITLE", FMT_UTF8, "x"}});
  std::string wrong_magic = good;
  wrong_magic[1] = 'X';
  std::string no_entries = good;
  put_u32(no_entries, 16, 0);
  for (const std::string& blob : {std::string(), good.substr(0, 19), wrong_magic, no_entries,
                                  std::string("\0PSF", 4) + std::string(16, '\0')}) {
    EXPECT_TRUE(parse_sfo(blob).empty());
  }
}

TEST(ParseSfo, TextStopsAtTheValueLength) {
  // The bytes after the recorded length are never part of the text.
  std::string blob = build_sfo({{"TITLE", FMT_UTF8, "ABCDEFGH", 8, 4}});
  EXPECT_EQ(parse_sfo(blob).entries.at(0).second, Value(std::string("ABCD")));
}

TEST(ParseSfo, HugeCountReadsOnlyTheEntriesThatFit) {
  std::string blob = build_sfo({{"A", FMT_UTF8, "1"}, {"B", FMT_UTF8, "2"}});
  put_u32(blob, 16, 0xFFFFFFFF);
  // The blob holds 64 bytes: 20 of header, two entries, 4 of keys and 8 of data. A third
  // entry would end at byte 68, so the loop stops there.
  ASSERT_EQ(blob.size(), 64u);
  SfoMap map = parse_sfo(blob);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries[0].second, Value(std::string("1")));
  EXPECT_EQ(map.entries[1].second, Value(std::string("2")));
}

TEST(ParseSfo, DamagedOffsetsAreCutAtTheBlobsEnd) {
  std::string blob = build_sfo({{"A", FMT_UTF8, "one"},
                                {"B", FMT_UTF8, "two"},
                                {"C", FMT_INT32, std::string("\1\0\0\0", 4)}});
  std::string key_past_end = blob;
  test::put_u16(key_past_end, 20, 0xFFFF);  // entry A: key offset far past the end
  SfoMap map = parse_sfo(key_past_end);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries[0].first, "B");

  std::string value_past_end = blob;
  put_u32(value_past_end, 20 + 16 + 12, 0xFFFFFFF0);  // entry B: value far past the end
  put_u32(value_past_end, 20 + 32 + 4, 0xFFFFFFFF);   // entry C: length far past the end
  map = parse_sfo(value_past_end);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.entries[1].second, Value(std::string()));
  EXPECT_EQ(map.entries[2].second, Value(std::uint32_t{1}));

  // All header offsets at their maximum: the 64-bit sums point past the end, nothing wraps.
  std::string wrapped = blob;
  put_u32(wrapped, 8, 0xFFFFFFFF);
  put_u32(wrapped, 12, 0xFFFFFFFF);
  EXPECT_TRUE(parse_sfo(wrapped).empty());
}

TEST(ParseSfo, KeyWithoutTerminatorIsSkipped) {
  std::string blob = build_sfo({{"A", FMT_UTF8, "one"}, {"B", FMT_UTF8, "two"}});
  // Point entry A's key at the last byte of the blob, which is not zero.
  blob.back() = 'z';
  std::uint32_t key_table = 20 + 32;
  test::put_u16(blob, 20, static_cast<std::uint16_t>(blob.size() - 1 - key_table));
  SfoMap map = parse_sfo(blob);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.entries[0].first, "B");
}

TEST(ParseSfo, RepeatedKeyKeepsItsPlaceAndTakesTheLaterValue) {
  std::string blob = build_sfo(
      {{"TITLE", FMT_UTF8, "first"}, {"DISC_ID", FMT_UTF8, "X"}, {"TITLE", FMT_UTF8, "second"}});
  SfoMap map = parse_sfo(blob);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries[0], (std::pair<std::string, Value>("TITLE", std::string("second"))));
}

TEST(ParseSfo, VersionAndMaximumLengthHaveNoEffect) {
  std::string a = build_sfo({{"TITLE", FMT_UTF8, "t", 4}});
  std::string b = build_sfo({{"TITLE", FMT_UTF8, "t", 4}});
  put_u32(b, 4, 0xDEADBEEF);
  put_u32(b, 20 + 8, 0x12345678);
  EXPECT_EQ(parse_sfo(a).entries, parse_sfo(b).entries);
}

}  // namespace
}  // namespace tess::psp::sfo
