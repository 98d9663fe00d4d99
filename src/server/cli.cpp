/*
 * Turns the program's arguments into a CommandLine and builds the help texts. Arguments are read
 * left to right, so a later --port replaces an earlier one; port values go through parse_port,
 * whose std::invalid_argument becomes a UsageError naming the option. find_web_dir and
 * missing_web_dir_message share web_dir_candidates, so the message names exactly the folders that
 * were tried.
 */
#include "server/cli.hpp"

#include "platform/fs.hpp"
#include "server/app.hpp"

namespace tess::server {

namespace fs = std::filesystem;

const char* const VERSION = TESS_VERSION;

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cmd;
  // parse_port allows white space and a sign, so "--port=-5" yields -5 here without an error.
  auto port_value = [](const std::string& text) {
    try {
      return parse_port(text);
    } catch (const std::invalid_argument&) {
      throw UsageError("--port needs a decimal port number, not '" + text + "'");
    }
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // --help and --version only set flags; later arguments are still read and can still throw.
    if (arg == "--help" || arg == "-h") {
      cmd.help = true;
    } else if (arg == "--version") {
      cmd.version = true;
    } else if (arg == "--no-browser") {
      cmd.open_browser = false;
    } else if (arg == "--port") {
      // The next argument is taken even when it starts with "-": "--port --help" fails as a bad
      // port number.
      if (i + 1 == args.size()) throw UsageError("--port needs a port number");
      cmd.port = port_value(args[++i]);
    } else if (arg.rfind("--port=", 0) == 0) {
      // Seven is the length of "--port="; an empty value fails in parse_port.
      cmd.port = port_value(arg.substr(7));
    } else if (!arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option '" + arg + "'");
    } else {
      throw UsageError("unexpected argument '" + arg + "'");
    }
  }
  return cmd;
}

std::string usage_text() {
  return "Usage: tessarine [--no-browser] [--port N]\n"
         "       tessarine --help | --version\n"
         "\n"
         "Options:\n"
         "  --no-browser  serve without opening the browser (for example over SSH)\n"
         "  --port N      the preferred port; the next three and then any free port are\n"
         "                tried when it is taken (overrides TESSARINE_PORT)\n"
         "  -h, --help    show this help and exit\n"
         "  --version     show the version and exit\n";
}

std::string help_text() {
  return "Tessarine " + std::string(VERSION) +
         " prepares memory cards for the Sony PSP. It serves its web client on\n"
         "127.0.0.1, opens the browser at it and runs until Ctrl+C.\n"
         "\n" +
         usage_text() +
         "\n"
         "Environment:\n"
         "  TESSARINE_PORT  the preferred port when --port is not given (default 8787)\n"
         "  HOME            the home folder, which holds the settings folder\n"
         "  PATH            where maxcso and the browser opener are looked for\n"
         "\n"
         "Settings, recipes and card images live in ~/.tessarine, which upgrading or\n"
         "removing the program leaves in place.\n";
}

std::vector<fs::path> web_dir_candidates(const fs::path& exe_dir) {
  return {exe_dir / "web", (exe_dir.parent_path() / "share" / "tessarine" / "web")};
}

std::optional<fs::path> find_web_dir(const fs::path& exe_dir) {
  for (const auto& dir : web_dir_candidates(exe_dir)) {
    if (platform::is_dir(dir)) return dir;
  }
  return std::nullopt;
}

std::string missing_web_dir_message(const fs::path& exe_dir) {
  // Indexes the two places that web_dir_candidates returns, in the order they are tried.
  auto places = web_dir_candidates(exe_dir);
  return "The web client was not found: neither " + places[0].string() + " nor " +
         places[1].string() + " is a folder.";
}

}  // namespace tess::server
