#include <windows.h>

#include <atomic>

#include "platform/interrupt.hpp"

namespace tess::platform {

namespace {

// Set once by capture_stop_requests(), before any other thread runs; a manual-reset event, so
// a second request finds it set already.
HANDLE request_event = nullptr;
std::atomic<StopRequest> request_kind{StopRequest::interrupt};
std::atomic<bool> requested{false};

BOOL WINAPI on_console_event(DWORD event) {
  const bool from_user = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  if (!requested.exchange(true)) {
    request_kind = from_user ? StopRequest::interrupt : StopRequest::terminate;
    SetEvent(request_event);
  }
  if (from_user) return TRUE;
  // The system ends the process as soon as this returns: hold it here while the waiting
  // thread stops the program and ends the process itself.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void capture_stop_requests() {
  if (!request_event) request_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A process started with Ctrl+C switched off (as a new process group is) gets it back.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequest wait_for_stop_request() {
  WaitForSingleObject(request_event, INFINITE);
  return request_kind.load();
}

}  // namespace tess::platform
