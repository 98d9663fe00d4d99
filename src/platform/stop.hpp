// Stopping work part way: a job's stop token reaches every loop that may run long (the copy
// engine's chunks and hashing, the child-process runner's poll loop, the items of a batch),
// and each checks it at its safe points. A stopped loop cleans up what it was writing and
// throws Cancelled, which the job runner frame records as a cancelled job.
#pragma once

#include <stop_token>

#include "platform/errors.hpp"

namespace tess {

// Thrown at a safe point once a stop was asked for.
class Cancelled : public Error {
 public:
  Cancelled() : Error("Cancelled") {}
};

namespace platform {

// Throws Cancelled when a stop was asked for through `stop`.
inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Cancelled();
}

}  // namespace platform
}  // namespace tess
