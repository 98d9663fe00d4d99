#include "platform/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace tess::platform {
namespace {

constexpr std::size_t NPOS = std::string_view::npos;

TEST(Regex, SearchReportsGroupsAsByteOffsets) {
  struct Case {
    const char* pattern;
    RegexOptions options;
    std::string text;
    std::size_t start;
    std::vector<RegexSpan> groups;  // empty: no match
  } cases[] = {
      // An optional group that took no part, also the last one, is unset rather than missing.
      {"(a)(x)?(b)(y)?", {}, "zab", 0, {{1, 3}, {1, 2}, {NPOS, NPOS}, {2, 3}, {NPOS, NPOS}}},
      // Offsets count bytes: "é" is two.
      {"(\\w+)$", {}, "\xC3\xA9t\xC3\xA9", 0, {{0, 5}, {0, 5}}},
      // The search starts at `start` but \b still sees the byte before it.
      {"\\bid\\b", {}, "xid id", 1, {{4, 6}}},
      {"\\bid\\b", {}, "xid id", 5, {}},
      {"a", {}, "a", 2, {}},
      // Ill-formed UTF-8 finds nothing unless allowed, and then never takes part in a match.
      {"\\w+",
       {},
       "ab\xFF"
       "cd",
       0,
       {}},
      {"\\w+",
       {.allow_invalid_utf = true},
       "\xFF"
       "cd",
       0,
       {{1, 3}}},
      {"b.c",
       {.allow_invalid_utf = true},
       "b\xFF"
       "c",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in \"" + c.text + "\" from " + std::to_string(c.start));
    Regex re(c.pattern, c.options);
    auto m = re.search(c.text, c.start);
    if (c.groups.empty()) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->groups.size(), c.groups.size());
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
      EXPECT_EQ(m->groups[i].begin, c.groups[i].begin) << "group " << i;
      EXPECT_EQ(m->groups[i].end, c.groups[i].end) << "group " << i;
    }
  }
}

TEST(Regex, PatternThatDoesNotCompileThrows) {
  try {
    Regex re("(unclosed");
    FAIL() << "compiled";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("offset 9"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tess::platform
