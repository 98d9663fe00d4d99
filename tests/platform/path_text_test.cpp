/*
 * Tests the path-text helpers: NUL detection, short_path and the os_message text that quotes it,
 * how the filesystem queries treat paths with NULs, and the reversible percent escaping of path
 * bytes.
 */
#include "platform/path_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "support/test_server.hpp"

namespace tess::platform {
namespace {

TEST(PathText, NulAnywhereIsFound) {
  EXPECT_FALSE(has_nul(""));
  EXPECT_FALSE(has_nul("/Volumes/CARD/ISO/Game.iso"));
  EXPECT_TRUE(has_nul(std::string("\0", 1)));
  // The length 20 counts the 14 bytes before the NUL, the NUL itself and ".evil", so the NUL sits
  // mid-string where a C-string view would stop.
  EXPECT_TRUE(has_nul(std::string("/ISO/Mid40.iso\0.evil", 20)));
  EXPECT_TRUE(has_nul(std::string("/ISO/x\0", 7)));
}

TEST(PathText, ShortPathKeepsShortOnesAndTheEndsOfLongOnes) {
  // A path of exactly QUOTED_PATH_MAX bytes comes back unchanged, so the limit is inclusive.
  const std::string exact(QUOTED_PATH_MAX, 'a');
  EXPECT_EQ(short_path(exact), exact);
  EXPECT_EQ(short_path(""), "");

  const std::string long_path = "/Volumes/" + std::string(100000, 'x') + "/Game.iso";
  std::string s = short_path(long_path);
  EXPECT_LE(s.size(), QUOTED_PATH_MAX);
  EXPECT_TRUE(s.starts_with("/Volumes/xxx")) << s;
  EXPECT_TRUE(s.ends_with("xxx/Game.iso")) << s;
  EXPECT_NE(s.find("\u2026"), std::string::npos);
}

TEST(PathText, ShortPathCutsOnlyBetweenWholeCharacters) {
  // Two-, three- and four-byte characters at every offset against the cut points.
  for (const std::string ch : {"\u00e9", "\u2603", "\U0001F3AE"}) {
    for (std::size_t pad = 0; pad < 4; ++pad) {
      // Padding with 0 to 3 ASCII bytes shifts the multibyte characters against any fixed byte
      // cut. Filling to three times the limit forces a cut.
      std::string path(pad, 'p');
      while (path.size() < 3 * QUOTED_PATH_MAX) path += ch;
      std::string s = short_path(path);
      EXPECT_LE(s.size(), QUOTED_PATH_MAX);
      EXPECT_TRUE(is_valid_utf8(s)) << pad;
    }
  }
}

TEST(PathText, MessagesQuoteAShortForm) {
  const std::string huge = "/no/such/" + std::string(1 << 20, 'x') + "/Game.iso";
  std::string message = os_message(ENOENT, huge);
  // Even with a path of over one MiB, the message stays under 100 plus the limit and ends with the
  // path's end and its closing quote.
  EXPECT_LE(message.size(), 100 + QUOTED_PATH_MAX);
  EXPECT_TRUE(message.ends_with("/Game.iso'")) << message;
}

TEST(PathText, APathWithANulNamesNothing) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  const std::string nul(1, '\0');
  EXPECT_FALSE(exists(dir.path().string() + nul + "x"));
  EXPECT_FALSE(exists((dir / "file").string() + nul + "x", false));
  EXPECT_FALSE(is_dir(dir.path().string() + nul + "x"));
  EXPECT_FALSE(is_regular_file((dir / "file").string() + nul + "x"));
  EXPECT_THROW(make_dirs(dir.path().string() + nul + "/sub"), NotFound);
  // Nothing was created at the prefix before the NUL either.
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
}

TEST(PathText, EscapedBytesNameExactlyOneByteString) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"/V/ISO/game.iso", "/V/ISO/game.iso"},
      {"/V/ISO/caf\xC3\xA9.iso", "/V/ISO/caf\xC3\xA9.iso"},
      {"/V/ISO/bad\xFF\xFE.iso", "/V/ISO/bad%FF%FE.iso"},
      {"/V/ISO/bad\xEF\xBF\xBD\xEF\xBF\xBD.iso", "/V/ISO/bad\xEF\xBF\xBD\xEF\xBF\xBD.iso"},
      {"/V/100%.iso", "/V/100%25.iso"},
      {"/V/100%25.iso", "/V/100%2525.iso"},
      {"/V/a\nb\x7F", "/V/a%0Ab%7F"},
      {"/V/\xC3", "/V/%C3"},                // a sequence cut short
      {"/V/\xED\xA0\x80", "/V/%ED%A0%80"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_path_bytes(c.bytes), c.text) << c.text;
    EXPECT_EQ(unescape_path_bytes(c.text), c.bytes) << c.text;
  }
  // An escaped invalid byte stays distinct from a literal U+FFFD. Lowercase hex is accepted, but a
  // truncated or non-hex escape, %00, or a lone percent is rejected.
  EXPECT_NE(escape_path_bytes("bad\xFF\xFE"), escape_path_bytes("bad\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_EQ(unescape_path_bytes("a%ff"), "a\xFF");
  for (const char* bad : {"a%", "a%4", "a%4G", "a%00b", "%%41"}) {
    EXPECT_EQ(unescape_path_bytes(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tess::platform
