// The command line and the installed layout: the options the program takes, its usage and
// version texts, and where it finds its web client. Plain functions; main() acts on them.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess::server {

// The program's version, from the build's project version.
extern const char* const VERSION;

struct CommandLine {
  bool help = false;
  bool version = false;
  bool open_browser = true;
  // The port given with --port, converted by the rules of TESSARINE_PORT; it wins over the
  // variable, which is then not read at all.
  std::optional<int> port;
};

// A command line that the program does not take; what() is the one-line reason.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reads the arguments after the program's name: --help (-h), --version, --no-browser,
// --port N and --port=N. Throws UsageError for anything else, a missing value and a port
// that is not a decimal integer.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The synopsis and the options, printed after a usage error.
std::string usage_text();
// What --help prints: the usage, the environment variables read and where settings live.
std::string help_text();

// The places the web client's folder is looked for, in order: "web" beside the executable
// (a build folder), then "../share/tessarine/web" from it (an installed prefix).
std::vector<std::filesystem::path> web_dir_candidates(const std::filesystem::path& exe_dir);

// The first candidate that is a folder, if any.
std::optional<std::filesystem::path> find_web_dir(const std::filesystem::path& exe_dir);

// The message for when no candidate exists, naming every place looked at.
std::string missing_web_dir_message(const std::filesystem::path& exe_dir);

}  // namespace tess::server
