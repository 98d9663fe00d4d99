// Tessarine: a local web application that prepares memory cards for the PSP.

#include <cxxabi.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "server/app.hpp"
#include "server/cli.hpp"

int main(int argc, char** argv) {
  namespace server = tess::server;
  server::CommandLine cmd;
  try {
    // Only the arguments after the program name are parsed; a UsageError prints its message and
    // the usage text to stderr and exits with status 2.
    cmd = server::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const server::UsageError& e) {
    std::cerr << "tessarine: " << e.what() << "\n" << server::usage_text() << std::flush;
    return 2;
  }
  if (cmd.help) {
    std::cout << server::help_text() << std::flush;
    return 0;
  }
  if (cmd.version) {
    std::cout << "tessarine " << server::VERSION << std::endl;
    return 0;
  }

  server::StartOptions options;
  options.open_browser = cmd.open_browser;
  if (cmd.port) {
    options.port = *cmd.port;  // the option wins: TESSARINE_PORT is not read
  } else {
    // A port value that fails to convert is reported as "ValueError: …" and ends the program with
    // status 1.
    int port_check_failed = 0;
    try {
      options.port = server::port();  // converted before the crash guard: a bad value stops here
    } catch (const std::invalid_argument& e) {
      std::cerr << "ValueError: " << e.what() << std::endl;
      port_check_failed = 1;
    }
    if (port_check_failed) return 1;
  }

  const auto exe_dir = server::base_dir();
  auto web_dir = server::find_web_dir(exe_dir);
  // The server cannot start without the web folder, so the program stops with status 1 if the
  // folder is not found from the executable's directory.
  if (!web_dir) {
    std::cerr << "tessarine: " << server::missing_web_dir_message(exe_dir) << std::endl;
    return 1;
  }
  options.web_dir = *web_dir;

  try {
    return server::run_main(options);
  } catch (const std::exception& e) {
    int demangle_status = 0;
    // The demangled name is a malloc'd buffer, or null on failure; status 0 means success,
    // otherwise the raw type name is used.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &demangle_status);
    std::string kind = demangle_status == 0 && name ? name : typeid(e).name();
    std::free(name);
    server::write_crash_log("Crashed:\n" + kind + ": " + e.what() + "\n");
    // Rethrown after logging, so the failure still ends the process as an uncaught exception.
    throw;
  }
}
