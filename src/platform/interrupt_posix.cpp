/*
 * Blocks SIGINT and SIGTERM on the calling thread so that later threads inherit the mask, then
 * takes them synchronously with sigwait.
 */
#include <signal.h>

#include "platform/interrupt.hpp"

namespace tess::platform {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void capture_stop_requests() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

StopRequest wait_for_stop_request() {
  sigset_t set = stop_signals();
  int sig = 0;
  // A nonzero result is an error, not a signal, so the wait is retried.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig == SIGINT ? StopRequest::interrupt : StopRequest::terminate;
}

}  // namespace tess::platform
