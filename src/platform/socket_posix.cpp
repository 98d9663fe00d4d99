// Waiting on a socket on POSIX hosts: poll(2).
#include <poll.h>

#include "platform/socket.hpp"

namespace tess::platform {

bool wait_readable(std::intptr_t socket, int timeout_ms) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace tess::platform
