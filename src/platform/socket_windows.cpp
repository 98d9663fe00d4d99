// Waiting on a socket on Windows: WSAPoll.
#include <winsock2.h>

#include "platform/socket.hpp"

namespace tess::platform {

bool wait_readable(std::intptr_t socket, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

}  // namespace tess::platform
