/*
 * Polls a socket for readability within a time limit, retrying polls interrupted by a signal
 * against one fixed deadline.
 */
#include "platform/socket_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace tess::platform {

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Clamped at zero, so a retry after the deadline checks once without waiting.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the read says what is wrong
  }
}

}  // namespace tess::platform
