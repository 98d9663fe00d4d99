// The job registry: every long operation runs as a background job whose record the client
// polls through GET /api/job/<id>, finds again through GET /api/jobs, and may stop through
// POST /api/job/<id>/cancel (the routes live in routes_job.cpp; nothing here knows HTTP).
//
// Records live in `jobs` for the life of the process and are never removed. `jobs_lock`
// guards the map only (insertion and lookup). Each Job has a lock of its own that guards
// its fields: the runner takes it for every change (use `update` or `log`) and never
// holds it across file work or a wait; the status route takes it only to copy the record.
// No thread holds both locks at once.
//
// Stopping: each Job owns a stop source. `cancel` asks for a stop while the job runs; the
// runner hands the job's token to every loop that may run long, which stops at its next
// safe point (after cleaning up what it was writing) by throwing Cancelled. The frame then
// ends the job with status "cancelled", error "Cancelled" and the log line "Cancelled", and
// puts what the runner reported as kept (`keep`) into `result`. A runner that finishes in
// spite of a stop ends "done" as usual.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/json_text.hpp"
#include "psp/work.hpp"

namespace tess::server {

inline constexpr std::size_t LOG_LIMIT = 400;
// How many finished jobs the list keeps (the newest); older ones are forgotten when a job
// is added.
inline constexpr std::size_t FINISHED_JOBS_KEPT = 200;

// The fields of one job, in the order the API sends them.
struct JobFields {
  std::string id;
  std::string kind;
  std::string status = "running";  // "running", then "done", "error" or "cancelled"
  std::optional<std::string> error;
  boost::json::value grand_total = 0;   // an integer count of bytes or items
  boost::json::value overall_done = 0;  // an integer, or a double while estimated
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::string current_name;
  double current_pct = 0.0;
  std::string phase;
  double started = 0.0;
  std::deque<std::string> log;
  boost::json::value result = nullptr;
};

// A job is the work port of the operation it runs: each report changes the record under the
// job lock (see psp/work.hpp for what each one means).
struct Job final : psp::Work {
  JobFields fields;
  mutable std::mutex lock;
  std::stop_source stop;
  std::condition_variable ended;      // notified once the status leaves "running"
  boost::json::value kept = nullptr;  // under `lock`: what a cancelled job leaves behind
  // Called on the runner's thread after every change made through `update`, outside the job
  // lock. A seam for tests that must act at an exact point of a job (cancel it after its
  // first chunk, say); set before the runner starts and not changed after.
  std::function<void(Job&)> watch;

  // Changes fields under the job lock: job.update([&](JobFields& f) { f.files_done++; }).
  template <class F>
  void update(F&& change) {
    {
      std::lock_guard guard(lock);
      change(fields);
    }
    if (watch) watch(*this);
  }

  // A consistent copy of the record.
  JobFields snapshot() const {
    std::lock_guard guard(lock);
    return fields;
  }

  // The token that the runner hands to its loops.
  std::stop_token stop_token() const override { return stop.get_token(); }

  // Asks the runner to stop at its next safe point. False, and nothing changes, once the job
  // has ended; asking again while it runs is harmless.
  bool cancel();

  // Records what stays done should the job be cancelled now; it becomes `result` then.
  void keep(boost::json::value v) override;

  // The work port: `plan` sets grand_total and files_total and zeroes overall_done and
  // files_done; `item` sets current_name and current_pct 0; `advance` sets current_pct and
  // overall_done (a double while estimated); `item_done` adds the item's size to
  // overall_done and one to files_done; `log` is the free `log` below.
  void plan(std::uint64_t total, std::uint64_t items) override;
  void phase(std::string text) override;
  void item(std::string name, std::uint64_t size) override;
  void advance(double done, bool estimated = false) override;
  void item_done() override;
  void log(std::string line) override;

  // Waits until the job has ended or `deadline` passes; true when it has ended.
  bool wait_ended(std::chrono::steady_clock::time_point deadline);

 private:
  // Under `lock`: the units of the items finished since the last `plan`, and the size of the
  // current item.
  std::uint64_t units_before_item_ = 0;
  std::uint64_t item_size_ = 0;
};

// The record as the API sends it (14 members in order).
boost::json::value to_json(const JobFields& f);

// Creates a job of `kind` with a fresh 12-hex-digit id and registers it. From now on the
// status route finds it.
std::shared_ptr<Job> new_job(const std::string& kind);

// Appends a log line under the job lock, keeping the last LOG_LIMIT lines.
void log(Job& job, std::string msg);

// The body of a job runner: does the work, changing the record as it goes, and returns the
// result object.
using Runner = std::function<boost::json::value(Job&)>;

// Starts `runner` on a detached background thread inside the job runner frame: on success
// the result and then status "done" are set under one hold of the job lock; a failure after
// a stop was asked for (Cancelled at a safe point, or whatever the stop caused) ends the job
// as cancelled; any other failure is caught and recorded (status "error", its message, and
// the log line "ERROR: {message}") under one hold. Returns at once.
void start(std::shared_ptr<Job> job, Runner runner);

// Runs the frame on the calling thread (what start's thread does); for tests.
void run_job_frame(Job& job, const Runner& runner);

// Looks a job up; nullptr when the id was never issued.
std::shared_ptr<Job> find_job(const std::string& id);

// How many jobs have ended in this run, for the caches of what jobs change.
std::uint64_t jobs_ended();

// Every job of this run, newest first (the order of creation, not of the clock).
std::vector<std::shared_ptr<Job>> all_jobs();

// The progress of the current item into the record: `current_pct` = pct, then
// `overall_done` = base + done, a fraction when `estimated` (from a tool's percentage), else
// a whole number of bytes.
void show_item_progress(Job& job, std::uint64_t base, double pct, double done, bool estimated);

// Asks every running job to stop and returns them, for the caller to wait on.
std::vector<std::shared_ptr<Job>> cancel_running_jobs();

// The wall clock in seconds since the UNIX epoch.
double now_seconds();

using platform::truthy;

}  // namespace tess::server
