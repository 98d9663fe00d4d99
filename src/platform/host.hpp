// The few host services that differ between macOS and Linux: where the executable lives,
// and opening a URL in the user's default browser. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tess::platform {

// The folder that holds the running executable, absolute, links resolved.
std::filesystem::path executable_dir();

// Opens `url` in the default browser ("open" on macOS, "xdg-open" elsewhere), without
// waiting for it. A missing opener or any failure is ignored.
void open_in_browser(const std::string& url);

// Ends the process at once with `code`, flushing the C streams but running no static
// destructors (other threads may still be using those objects): std::quick_exit on macOS and
// Linux, ExitProcess on Windows (whose C library has no quick_exit).
[[noreturn]] void end_process_now(int code);

}  // namespace tess::platform
