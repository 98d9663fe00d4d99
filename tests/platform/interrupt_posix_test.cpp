#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/interrupt.hpp"

namespace tess::platform {
namespace {

// Each signal is captured, stays pending, and is told apart. This test's process has no
// other thread that could take the signal instead.
TEST(Interrupt, SignalsBecomeStopRequests) {
  capture_stop_requests();
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(wait_for_stop_request(), StopRequest::terminate);
  ::kill(::getpid(), SIGINT);
  EXPECT_EQ(wait_for_stop_request(), StopRequest::interrupt);
}

}  // namespace
}  // namespace tess::platform
