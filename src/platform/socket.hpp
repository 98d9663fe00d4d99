// Waiting on a connected socket, for the server's session loop, which otherwise reads and
// writes through Boost.Asio. The socket is given as the host's handle (asio's native_handle()).
// Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace tess::platform {

// Waits until the socket has bytes to read, or the peer closed it, for at most `timeout_ms`
// milliseconds. False when the time ran out or the wait failed.
bool wait_readable(std::intptr_t socket, int timeout_ms);
inline bool wait_readable(std::intptr_t socket, std::chrono::milliseconds limit) {
  return wait_readable(socket, static_cast<int>(limit.count()));
}

}  // namespace tess::platform
