/*
 * Tests the quoting of Windows command lines. A table pins what quote_windows_argument makes of
 * each rule's case, and a second test pins how windows_command_line treats the program name and
 * which inputs it refuses. On Windows hosts a round trip through CommandLineToArgvW checks that
 * the whole line reads back as the same arguments.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include "platform/errors.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "platform/utf16.hpp"
#endif

namespace tess::platform {
namespace {

// An argument is quoted only when it is empty or holds a space. Backslashes are doubled only where
// a quote follows them. "trailing\" stays bare, but "trailing space\" is quoted and its backslash
// doubled, so it cannot escape the closing quote. In a\\"b the two backslashes before the quote
// become four, and a fifth escapes the quote.
TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\dir\\file.iso", "C:\\dir\\file.iso"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"trailing\\", "trailing\\"},
      {"trailing space\\", "\"trailing space\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

// The program name is quoted as a whole, and its backslashes stay single. A name holding a quote,
// or no argument at all, throws Error.
TEST(CommandLine, ProgramIsQuotedWithoutEscapes) {
  EXPECT_EQ(windows_command_line({"C:\\Program Files\\maxcso.exe", "in.iso"}),
            "\"C:\\Program Files\\maxcso.exe\" in.iso");
  EXPECT_THROW(windows_command_line({"bad\"name.exe"}), Error);
  EXPECT_THROW(windows_command_line({}), Error);
}

#ifdef _WIN32
// Arguments that each rule of the quoting touches.
const std::vector<std::string> HARD_ARGUMENTS = {
    "plain",
    "",
    "two words",
    "tab\there",
    "new\nline",
    "say \"hi\"",
    "\"",
    "trailing\\",
    "trailing space\\",
    "back\\\\slashes\\\\",
    "\\\"quoted backslash\\\"",
    "C:\\Program Files\\Tool\\",
    "50%",
    "a&b|c<d>e^f",
    "D:\\Spiele\\\xC3\x9Cn\xC3\xAF"
    "code Game (Europe).iso",
};

// Windows' own reader gives back every argument unchanged.
TEST(CommandLine, CommandLineToArgvWReadsTheArgumentsBack) {
  // The program comes first, so the parse's first element is compared too.
  std::vector<std::string> argv = {"C:\\Program Files\\tool.exe"};
  argv.insert(argv.end(), HARD_ARGUMENTS.begin(), HARD_ARGUMENTS.end());
  std::wstring line = widen(windows_command_line(argv));
  int argc = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < argc; ++i) back.push_back(narrow(parsed[i]));
  // The parsed array is one block that LocalFree releases, done before the comparison.
  LocalFree(parsed);
  EXPECT_EQ(back, argv);
}
#endif

}  // namespace
}  // namespace tess::platform
