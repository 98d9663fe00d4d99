// The work port: the one way a long operation (a transfer, a recipe build, a capture, a
// check, a backup…) reports its progress and learns that it must stop. The server's job
// implements it (server/jobs.cpp), so that the job's record follows the operation; tests
// hand an operation the recording fake of tests/support/recording_work.hpp instead.
//
// The operation owns the call order and calls every method from its own thread only; an
// implementation makes each call take effect whole (the job does it under its lock). The
// port holds no file or resource of the operation's: a stopped operation cleans up what it
// was writing and then throws Cancelled (platform/stop.hpp), and nothing else stops it.
//
// Progress is counted in units: bytes for most work, items where the work has no byte
// sizes (PS1 conversions, say). `plan` sets the size of the whole; each `item` begins a
// part of it whose `advance` calls move the whole's progress too; `item_done` counts the
// part whole. An operation whose stages have sizes of their own (a check writes, then reads
// back) calls `plan` again at each stage, which starts the count afresh.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/stop.hpp"

namespace tess::psp {

// The percentage of `size` that `done` is: 100 for an empty size (nothing left to do).
inline double percent_of(double done, double size) {
  return size <= 0.0 ? 100.0 : done / size * 100.0;
}

class Work {
 public:
  virtual ~Work() = default;

  // The token that the operation's loops check at their safe points.
  virtual std::stop_token stop_token() const = 0;
  // Throws Cancelled once a stop was asked for.
  void check_stop() const { platform::throw_if_stopped(stop_token()); }

  // The size of the whole work, in units, and how many items it holds (0 when it does not
  // count items). Starts the count of units and items done afresh.
  virtual void plan(std::uint64_t total, std::uint64_t items) = 0;

  // What the work is doing now ("Writing", "Verifying"); empty for no phase.
  virtual void phase(std::string text) = 0;

  // Begins the next item, `size` units of the whole; its progress starts at 0.
  virtual void item(std::string name, std::uint64_t size) = 0;

  // `done` units of the current item are done: the item's percentage and the whole's
  // progress follow. `estimated` when `done` comes from a percentage (a tool's output) and
  // is a fraction rather than a count.
  virtual void advance(double done, bool estimated = false) = 0;

  // The current item is finished (copied, skipped or failed alike): its whole size counts as
  // done and one more item is done.
  virtual void item_done() = 0;

  // A line for the work's log.
  virtual void log(std::string line) = 0;

  // What stays done should the work be stopped now (the games on the card so far, say);
  // replaces what was kept before. A stopped job's result.
  virtual void keep(boost::json::value what) = 0;
};

}  // namespace tess::psp
