// Waiting on a connected socket with a time limit, for the session loop's reads (the
// blocking reads of the network library wait for ever). Any thread.
#pragma once

#include <chrono>

namespace tess::platform {

// Waits until socket `fd` has something to read (data, its end or an error, which the next
// read reports) or `limit` passes. False when the time passed first.
bool wait_readable(int fd, std::chrono::milliseconds limit);

}  // namespace tess::platform
