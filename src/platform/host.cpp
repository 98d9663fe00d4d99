/*
 * Finds the folder of the running executable, opens a URL in the default browser on a detached
 * thread, and ends the process without static destructors, on macOS and Linux.
 */
#include "platform/host.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/process.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace tess::platform {

std::filesystem::path executable_dir() {
  std::error_code ec;
#ifdef __APPLE__
  char buf[4096];
  uint32_t size = sizeof buf;
  // A path longer than the buffer makes _NSGetExecutablePath fail; exe is then empty, canonical()
  // fails too, and the current folder is returned.
  std::filesystem::path exe = _NSGetExecutablePath(buf, &size) == 0 ? buf : "";
  exe = std::filesystem::canonical(exe, ec);
#else
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
#endif
  // If the current folder cannot be read either, current_path() sets ec and gives an empty path.
  if (ec || exe.empty()) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

void open_in_browser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  if (!find_program(opener)) return;
  // The opener may take a while to hand over to the browser; nothing waits for it here.
  std::thread([argv = std::vector<std::string>{opener, url}] {
    try {
      run_process(
          {.argv = argv, .output = OutputMode::separate, .timeout = std::chrono::seconds(60)});
    } catch (const std::exception&) {
    }
  }).detach();
}

void end_process_now(int code) {
  std::fflush(nullptr);
  // quick_exit runs no static destructors, so the C streams are flushed by hand first.
  std::quick_exit(code);
}

}  // namespace tess::platform
