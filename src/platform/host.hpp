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

}  // namespace tess::platform
