// Tessarine: a local web application that prepares memory cards for the PSP.

#include <cxxabi.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "server/app.hpp"

int main() {
  int port_check_failed = 0;
  try {
    tess::server::PORT();  // converted before the crash guard: a bad value stops here
  } catch (const std::invalid_argument& e) {
    std::cerr << "ValueError: " << e.what() << std::endl;
    port_check_failed = 1;
  }
  if (port_check_failed) return 1;

  try {
    return tess::server::run_main();
  } catch (const std::exception& e) {
    int demangle_status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &demangle_status);
    std::string kind = demangle_status == 0 && name ? name : typeid(e).name();
    std::free(name);
    tess::server::write_crash_log("Crashed:\n" + kind + ": " + e.what() + "\n");
    throw;
  }
}
