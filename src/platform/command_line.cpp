/*
 * Builds one Windows command line from an argument list. The program name goes in plain double
 * quotes, and each later argument is quoted only when it needs it, by the backslash rules of
 * quote_windows_argument.
 */
#include "platform/command_line.hpp"

#include "platform/errors.hpp"
#include "platform/path_text.hpp"

namespace tess::platform {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more is added to escape the quote: a\"b
      // becomes "a\\\"b".
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) throw Error("empty argument list");
  if (argv.front().find('"') != std::string::npos) {
    throw Error("program name holds a double quote: " + short_path(argv.front()));
  }
  std::string line = "\"" + argv.front() + "\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    line += quote_windows_argument(argv[i]);
  }
  return line;
}

}  // namespace tess::platform
