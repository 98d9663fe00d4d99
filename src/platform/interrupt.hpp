// The requests to stop the program that come from outside it: the user's Ctrl+C, and what a
// desktop sends a program that it ends. On macOS and Linux those are SIGINT and SIGTERM; on
// Windows the console's events: Ctrl+C, Ctrl+Break, the console window closed, the user
// logging off, the system shutting down.
//
// capture_stop_requests() takes them over from the host's default, which ends the process at
// once: call it once, on the main thread, before any other thread starts (on POSIX the
// signals are blocked there, and threads inherit that; SIGPIPE is ignored there too, so that
// a write to a client that went away fails rather than ending the process; Windows has no
// such signal). wait_for_stop_request() then blocks
// until the first one arrives, so one thread of the program's own can stop it cleanly.
// Only one thread may wait.
//
// On Windows a closed console window, a log-off or a shutdown gives the process a few seconds
// after the request returns; the system's handler thread is therefore held until the process
// ends, which the waiting thread has to bring about (the program's clean stop ends with
// std::quick_exit).
#pragma once

namespace tess::platform {

enum class StopRequest {
  interrupt,  // Ctrl+C (and Ctrl+Break on Windows): the user at the console asked
  terminate,  // the desktop ends the program: SIGTERM, a closed console window, log-off
};

void capture_stop_requests();
StopRequest wait_for_stop_request();

}  // namespace tess::platform
