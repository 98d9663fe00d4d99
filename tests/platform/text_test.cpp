#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace tess::platform {
namespace {

TEST(Text, Utf8ReplacementFollowsMaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"\xE2\x80" "A", "\xEF\xBF\xBD" "A"},
      // A surrogate encoded in UTF-8 is three ill-formed bytes: ED is lead, A0 is not allowed.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong encodings are replaced byte by byte.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.out);
}

TEST(Text, TrimUsesTheUnicodeSpaceSet) {
  EXPECT_EQ(trim(" \t\n x y \r"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80title\xE2\x80\xA8"), "title");  // NBSP, U+3000, U+2028
  EXPECT_EQ(trim("\x1c\x1fz\x85"), "z\x85");  // a lone 0x85 byte is not U+0085
  EXPECT_EQ(trim("\xC2\x85z"), "z");
  EXPECT_EQ(trim("\xE2\x80\x8B" "z"), "\xE2\x80\x8B" "z");  // U+200B is not white space
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, LowerCasesBeyondAscii) {
  EXPECT_EQ(to_lower("ABC \xC3\x84\xC3\x96"), "abc \xC3\xA4\xC3\xB6");
  EXPECT_EQ(ascii_lower("ABC \xC3\x84"), "abc \xC3\x84");
}

}  // namespace
}  // namespace tess::platform
