// The job registry: every long operation runs as a background job whose record the client
// polls through GET /api/job/<id>.
//
// Records live in `_jobs` for the life of the process and are never removed. `_jobs_lock`
// guards the map only (insertion and lookup). Each Job has a lock of its own that guards
// its fields: the runner takes it for every change (use `update` or `_log`) and never
// holds it across file work or a wait; the status route takes it only to copy the record.
// No thread holds both locks at once.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/json_text.hpp"
#include "server/handler.hpp"

namespace tess::server {

inline constexpr std::size_t LOG_LIMIT = 400;

// The fields of one job, in the order the API sends them.
struct JobFields {
  std::string id;
  std::string kind;
  std::string status = "running";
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

struct Job {
  JobFields fields;
  mutable std::mutex lock;

  // Changes fields under the job lock: job.update([&](JobFields& f) { f.files_done++; }).
  template <class F>
  void update(F&& change) {
    std::lock_guard guard(lock);
    change(fields);
  }

  // A consistent copy of the record.
  JobFields snapshot() const {
    std::lock_guard guard(lock);
    return fields;
  }
};

// The record as the API sends it (14 members in order).
boost::json::value to_json(const JobFields& f);

// Creates a job of `kind` with a fresh 12-hex-digit id and registers it. From now on the
// status route finds it.
std::shared_ptr<Job> _new_job(const std::string& kind);

// Appends a log line under the job lock, keeping the last LOG_LIMIT lines.
void _log(Job& job, std::string msg);

// The body of a job runner: does the work, changing the record as it goes, and returns the
// result object.
using Runner = std::function<boost::json::value(Job&)>;

// Starts `runner` on a detached background thread inside the job runner frame: on success
// the result and then status "done" are set under one hold of the job lock; any failure is
// caught and recorded (status "error", its message, and the log line "ERROR: {message}")
// under one hold. Returns at once.
void _start(std::shared_ptr<Job> job, Runner runner);

// Runs the frame on the calling thread (what _start's thread does); for tests.
void run_job_frame(Job& job, const Runner& runner);

// Looks a job up; nullptr when the id was never issued.
std::shared_ptr<Job> find_job(const std::string& id);

// The starting pattern's answer: 200 {"job_id": id}.
Answer job_started(const Job& job);

// GET /api/job/<id>: the id is the text after the last "/"; 404 {"error": "no such job"}.
Answer job_status_route(const Request& req);

// The wall clock in seconds since the UNIX epoch.
double now_seconds();

using platform::truthy;

}  // namespace tess::server
