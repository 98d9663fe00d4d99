/*
 * Checks the conversions between UTF-8 and UTF-16 in both directions, the long-path form for
 * Windows paths, and filesystem paths built from and read back as UTF-8. Ill-formed input in
 * either encoding turns into replacement characters instead of failing. Parts that depend on wide
 * strings being UTF-16 are tested only on Windows.
 */
#include "platform/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tess::platform {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
  // ASCII, Latin-1, the BMP's upper end, and a code point beyond it (a surrogate pair).
  const std::string text = "a \xC3\xBC\xEF\xBF\xBD\xE2\x82\xAC \xF0\x9F\x8E\xAE";
  // The last code point needs a surrogate pair, so the round trip covers the pairing in both
  // directions.
  const std::u16string wide = u"a \u00FC\uFFFD\u20AC \U0001F3AE";
  EXPECT_EQ(utf8_to_utf16(text), wide);
  EXPECT_EQ(utf16_to_utf8(wide), text);
}

TEST(Utf16, IllFormedInputBecomesReplacementCharacters) {
  // A stray continuation byte and a truncated sequence in UTF-8.
  EXPECT_EQ(utf8_to_utf16("a\x80z\xE2\x82"), u"a\uFFFDz\uFFFD");
  // Unpaired surrogates, high and low, in UTF-16.
  const char16_t lone_high[] = {u'a', 0xD83C, u'b', 0};
  // A low surrogate with no high one before it is replaced on its own, and the next unit survives.
  const char16_t lone_low[] = {0xDFAE, u'c', 0};
  EXPECT_EQ(utf16_to_utf8(lone_high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16_to_utf8(lone_low),
            "\xEF\xBF\xBD"
            "c");
}

// Drive and UNC paths gain the long prefix, with forward slashes turned into backslashes, doubled
// separators, "." and ".." resolved, and a trailing separator dropped except at the root; ".."
// never climbs above the drive root or the share.
TEST(Utf16, LongPathForm) {
  struct Case {
    const char* path;
    const char* long_form;
  } cases[] = {
      {"C:\\Games\\a.iso", "\\\\?\\C:\\Games\\a.iso"},
      {"d:/Spiele/\xC3\x9Cn\xC3\xAF"
       "code Game (Europe).iso",
       "\\\\?\\d:\\Spiele\\\xC3\x9Cn\xC3\xAF"
       "code Game (Europe).iso"},
      {"C:\\", "\\\\?\\C:\\"},
      {"C:\\a\\\\b\\.\\c\\..\\d\\", "\\\\?\\C:\\a\\b\\d"},
      {"C:\\..\\..\\x", "\\\\?\\C:\\x"},
      {"\\\\server\\share\\dir\\f", "\\\\?\\UNC\\server\\share\\dir\\f"},
      {"\\\\server\\share\\..\\..\\f", "\\\\?\\UNC\\server\\share\\f"},
      // Already long, or not absolute: as it is.
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\x\\..\\y"},
      {"\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive1"},
      {"relative\\file", "relative\\file"},
      {"C:file", "C:file"},
      {"\\rooted", "\\rooted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_long_path(c.path), c.long_form) << c.path;
  }
}

TEST(Utf16, PathsConvertAsUtf8) {
  const std::string name =
      "D:/Spiele/\xC3\x9Cn\xC3\xAF"
      "code Game (Europe).iso";
  const std::filesystem::path path = path_from_utf8(name);
  EXPECT_EQ(utf8_of(path), name);
  EXPECT_EQ(utf8_of(path.filename()),
            "\xC3\x9Cn\xC3\xAF"
            "code Game (Europe).iso");
#ifdef _WIN32
  // On Windows the native wide string holds the decoded code points, not one unit per byte.
  EXPECT_EQ(path.native(), L"D:/Spiele/\u00DCn\u00EFcode Game (Europe).iso");
#endif
}

#ifdef _WIN32
// widen and narrow must handle code points beyond the BMP, like the surrogate-pair case above.
TEST(Utf16, WideStringsAreUtf16) {
  EXPECT_EQ(widen("\xC3\xBC\xF0\x9F\x8E\xAE"), L"\u00FC\U0001F3AE");
  EXPECT_EQ(narrow(L"\u00FC\U0001F3AE"), "\xC3\xBC\xF0\x9F\x8E\xAE");
}
#endif

}  // namespace
}  // namespace tess::platform
