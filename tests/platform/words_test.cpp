#include "platform/words.hpp"

#include <gtest/gtest.h>

#include "platform/errors.hpp"

namespace tess::platform {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  std::string_view text;
  Words words;
};

TEST(SplitWords, QuotesEscapesAndSeparators) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"a b\tc\nd", {"a", "b", "c", "d"}},
      {"  lead  trail  ", {"lead", "trail"}},
      {"'a b' \"c d\"", {"a b", "c d"}},
      {"x'a b'y\"c\"z", {"xa bycz"}},
      {"'' \"\" a", {"", "", "a"}},
      {"''\"\"", {""}},
      // Single quotes keep backslashes and double quotes literally.
      {R"('a\b' 'say "hi"')", {R"(a\b)", R"(say "hi")"}},
      // In double quotes a backslash escapes only '"' and '\'; elsewhere it stays.
      {R"("a\"b" "c\\d" "e\nf" "g\$h" "i\'")",
       {R"(a"b)", R"(c\d)", R"(e\nf)", R"(g\$h)", R"(i\')"}},
      {R"("it's")", {"it's"}},
      // Outside quotes a backslash makes any next character literal, a separator included.
      {R"(a\ b \"c\" \\ \'d)", {"a b", "\"c\"", "\\", "'d"}},
      {"a\\\nb", {"a\nb"}},
      // No expansion or comments of any kind.
      {"$HOME ~ * `id` $(id) # not a comment",
       {"$HOME", "~", "*", "`id`", "$(id)", "#", "not", "a", "comment"}},
      {"a;b|c&d>e", {"a;b|c&d>e"}},
      // Non-ASCII text passes through unchanged.
      {"\"Ünïcode ✓\" 名前", {"Ünïcode ✓", "名前"}},
      {R"({bin} "{input}" "{output}")", {"{bin}", "{input}", "{output}"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_words(c.text), c.words) << c.text;
  }
}

TEST(SplitWords, UnclosedQuoteOrTrailingBackslashFails) {
  const std::string_view bad[] = {
      "'abc", "a 'b", "\"abc", "a \"b\\\"", "\"a\\\\\\\"", "'a''", "abc\\", "\"a\" \\", "\\",
  };
  for (auto text : bad) {
    EXPECT_THROW(split_words(text), Error) << text;
  }
}

const std::map<std::string, std::string, std::less<>> VALUES = {
    {"bin", "/Apps/pop station/popstation"},
    {"input", R"(/PS1/It's a "Game" {x}.bin)"},
    {"output", "/Volumes/CARD/PSP/GAME/SLUS00892/EBOOT.PBP"},
    {"gameid", "SLUS00892"},
    {"title", ""},
};

struct FillCase {
  std::string_view word;
  std::string_view filled;
};

TEST(FillPlaceholders, ValuesAndLiteralBraces) {
  const FillCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"{gameid}", "SLUS00892"},
      {"--id={gameid}", "--id=SLUS00892"},
      {"{gameid}{gameid}", "SLUS00892SLUS00892"},
      {"{title}", ""},
      {"x{title}y", "xy"},
      {"{{gameid}}", "{gameid}"},
      {"{{{gameid}}}", "{SLUS00892}"},
      {"{{", "{"},
      {"}}", "}"},
      {"a{{b}}c", "a{b}c"},
      // Values go in unchanged: braces and quotes in a value are not read again.
      {"{input}", R"(/PS1/It's a "Game" {x}.bin)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_placeholders(c.word, VALUES), c.filled) << c.word;
  }
}

TEST(FillPlaceholders, UnknownEmptyOrUnmatchedFails) {
  const std::string_view bad[] = {
      "{}", "a{}b", "{name}", "{BIN}", "{ bin}", "{bin:10}", "{bin!r}",  "{0}",
      "{",  "}",    "a{bin",  "bin}",  "{{bin}", "{bin}}",   "{{{{bin}", "{bin{input}}",
  };
  for (auto word : bad) {
    EXPECT_THROW(fill_placeholders(word, VALUES), Error) << word;
  }
}

// The default template keeps each value one argument however many spaces and quotes it holds.
TEST(FillPlaceholders, ValuesNeverSplitOrJoinWords) {
  Words filled;
  for (const auto& w : split_words(R"({bin} "{input}" "{output}")")) {
    filled.push_back(fill_placeholders(w, VALUES));
  }
  EXPECT_EQ(filled, (Words{VALUES.at("bin"), VALUES.at("input"), VALUES.at("output")}));

  filled.clear();
  for (const auto& w : split_words("{bin} {title} {input}")) {
    filled.push_back(fill_placeholders(w, VALUES));
  }
  EXPECT_EQ(filled, (Words{VALUES.at("bin"), "", VALUES.at("input")}));
}

}  // namespace
}  // namespace tess::platform
