/*
 * Picks the desktop host at run time: the one a ScopedDesktopHost installed, otherwise the host
 * built for this system, which is created once, on first use, as a function-local static.
 */
#include "platform/desktop_host.hpp"

#include <atomic>

#if defined(__APPLE__)
#include "platform/mac_host.hpp"
#elif defined(_WIN32)
#include "platform/windows_host.hpp"
#else
#include "platform/linux_host.hpp"
#endif

namespace tess::platform {

namespace {

std::atomic<const DesktopHost*> replacement{nullptr};

const DesktopHost& built_in() {
#if defined(__APPLE__)
  static const MacHost host;
#elif defined(_WIN32)
  static const WindowsHost host;
#else
  static const LinuxHost host;
#endif
  return host;
}

}  // namespace

const DesktopHost& desktop_host() {
  const DesktopHost* host = replacement.load();
  return host ? *host : built_in();
}

// Each scope saves the pointer it replaced and restores it when destroyed, so nested scopes must
// end in reverse order.
ScopedDesktopHost::ScopedDesktopHost(const DesktopHost& host) : previous_(replacement.load()) {
  replacement.store(&host);
}

ScopedDesktopHost::~ScopedDesktopHost() { replacement.store(previous_); }

}  // namespace tess::platform
