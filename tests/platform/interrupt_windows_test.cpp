#include <gtest/gtest.h>
#include <windows.h>

#include "platform/interrupt.hpp"

namespace tess::platform {
namespace {

// Ctrl+Break reaches every process of the console, this one too; the handler turns it into
// the same request as Ctrl+C.
TEST(InterruptWindows, ConsoleBreakBecomesAnInterrupt) {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) && !AllocConsole()) {
    GTEST_SKIP() << "no console to send Ctrl+Break through (error " << GetLastError() << ")";
  }
  capture_stop_requests();
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "the console sends no Ctrl+Break here (error " << GetLastError() << ")";
  }
  EXPECT_EQ(wait_for_stop_request(), StopRequest::interrupt);
}

}  // namespace
}  // namespace tess::platform
