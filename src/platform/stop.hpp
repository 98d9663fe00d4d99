// Stopping work part way: a job's stop token reaches every loop that may run long (the copy
// engine's chunks and hashing, the child-process runner's poll loop, the items of a batch),
// and each checks it at its safe points. A stopped loop cleans up what it was writing and
// throws Cancelled, which the job runner frame records as a cancelled job.
#pragma once

#include <stop_token>
#include <string>

#include "platform/errors.hpp"

namespace tess {

// Thrown at a safe point once a stop was asked for. The one kind of a stop: an operation
// whose callers need more than the fact (what was kept, a message of its own) derives from it.
class Cancelled : public Error {
 public:
  Cancelled() : Error("Cancelled") {}

 protected:
  explicit Cancelled(const std::string& message) : Error(message) {}
};

namespace platform {

// Throws Cancelled when a stop was asked for through `stop`.
inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Cancelled();
}

}  // namespace platform
}  // namespace tess
