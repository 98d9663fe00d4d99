/*
 * Keeps the registry of background jobs and the progress each one reports. new_job registers a job
 * under jobs_lock in both the id map and the oldest-first list, then prunes old finished jobs.
 * start runs the runner on a detached thread through run_job_frame, which ends the job with
 * "done", "cancelled" or "error", then wakes any wait_ended callers. Progress calls change the
 * fields through update. jobs_lock is taken before a job's own lock, and cancel_running_jobs lets
 * go of jobs_lock before taking job locks.
 */
#include "server/jobs.hpp"

#include <atomic>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <map>
#include <thread>

#include "platform/stop.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

// The map serves lookups by id, and jobs_in_order holds the same jobs for listing and pruning.
std::map<std::string, std::shared_ptr<Job>> jobs;
std::vector<std::shared_ptr<Job>> jobs_in_order;  // under jobs_lock: oldest first
std::mutex jobs_lock;

std::string random_id() {
  thread_local boost::uuids::random_generator gen;
  // The first 12 hex digits with dashes skipped: "1b4e28ba-2fa1-…" gives "1b4e28ba2fa1".
  std::string uuid = boost::uuids::to_string(gen());  // lower-case hex with dashes
  std::string id;
  for (char c : uuid) {
    if (c != '-') id += c;
    if (id.size() == 12) break;
  }
  return id;
}

std::atomic<std::uint64_t>& ended_count() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

// Under jobs_lock: forgets the oldest finished jobs beyond FINISHED_JOBS_KEPT, so that the
// list stays short however long the server runs. Running jobs are always kept.
void prune_finished() {
  std::size_t finished = 0;
  for (const auto& job : jobs_in_order) {
    std::lock_guard hold(job->lock);
    if (job->fields.status != "running") ++finished;
  }
  // If finished jobs exceed FINISHED_JOBS_KEPT by 3, drop is 3. The walk removes the three oldest
  // finished jobs from both containers and skips running ones.
  if (finished <= FINISHED_JOBS_KEPT) return;
  std::size_t drop = finished - FINISHED_JOBS_KEPT;
  std::erase_if(jobs_in_order, [&](const std::shared_ptr<Job>& job) {
    if (drop == 0) return false;
    std::lock_guard hold(job->lock);
    if (job->fields.status == "running") return false;
    --drop;
    jobs.erase(job->fields.id);
    return true;
  });
}

}  // namespace

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

json::value to_json(const JobFields& f) {
  json::object o;
  o["id"] = f.id;
  o["kind"] = f.kind;
  o["status"] = f.status;
  // A job without an error shows null.
  o["error"] = f.error ? json::value(*f.error) : json::value(nullptr);
  o["grand_total"] = f.grand_total;
  o["overall_done"] = f.overall_done;
  o["files_total"] = f.files_total;
  o["files_done"] = f.files_done;
  o["current_name"] = f.current_name;
  o["current_pct"] = f.current_pct;
  o["phase"] = f.phase;
  o["started"] = f.started;
  json::array log;
  log.reserve(f.log.size());
  for (const auto& line : f.log) log.emplace_back(line);
  o["log"] = std::move(log);
  o["result"] = f.result;
  return o;
}

std::shared_ptr<Job> new_job(const std::string& kind) {
  auto job = std::make_shared<Job>();
  job->fields.kind = kind;
  job->fields.started = now_seconds();
  std::lock_guard guard(jobs_lock);
  // The id is drawn again until it is unused. This runs under jobs_lock, so the check and the
  // insert cannot race.
  do {
    job->fields.id = random_id();
  } while (jobs.count(job->fields.id));
  jobs.emplace(job->fields.id, job);
  jobs_in_order.push_back(job);
  prune_finished();
  return job;
}

// Only the newest LOG_LIMIT lines are kept.
void log(Job& job, std::string msg) {
  job.update([&](JobFields& f) {
    f.log.push_back(std::move(msg));
    while (f.log.size() > LOG_LIMIT) f.log.pop_front();
  });
}

bool Job::cancel() {
  std::lock_guard guard(lock);
  // An ended job returns false. A running one is only asked to stop and ends later through
  // run_job_frame.
  if (fields.status != "running") return false;
  stop.request_stop();
  return true;
}

void Job::keep(json::value v) {
  std::lock_guard guard(lock);
  // When a stopped job ends, end_failed makes this value its result, so partial work survives a
  // cancel.
  kept = std::move(v);
}

void Job::plan(std::uint64_t total, std::uint64_t items) {
  update([&](JobFields& f) {
    units_before_item_ = 0;
    item_size_ = 0;
    f.grand_total = total;
    f.files_total = items;
    f.overall_done = 0;
    f.files_done = 0;
  });
}

void Job::phase(std::string text) {
  update([&](JobFields& f) { f.phase = std::move(text); });
}

void Job::item(std::string name, std::uint64_t size) {
  update([&](JobFields& f) {
    item_size_ = size;
    f.current_name = std::move(name);
    f.current_pct = 0.0;
  });
}

// Overall progress is the finished items' size plus done. With 1000 done before the item and done
// 250.7, estimated gives 1250.7, and otherwise the value is truncated to 1250.
void Job::advance(double done, bool estimated) {
  update([&](JobFields& f) {
    f.current_pct = psp::percent_of(done, static_cast<double>(item_size_));
    if (estimated) {
      f.overall_done = static_cast<double>(units_before_item_) + done;
    } else {
      f.overall_done = units_before_item_ + static_cast<std::uint64_t>(done);
    }
  });
}

void Job::item_done() {
  update([&](JobFields& f) {
    // Items of 1000 and 500 bytes give overall_done 1500 and files_done 2.
    units_before_item_ += item_size_;
    item_size_ = 0;
    f.overall_done = units_before_item_;
    f.files_done += 1;
  });
}

void Job::log(std::string line) { server::log(*this, std::move(line)); }

bool Job::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock);
  // Returns false at the deadline if the job is still running. The predicate guards against
  // spurious wakeups, and end_job's notify_all wakes it.
  return ended.wait_until(guard, deadline, [this] { return fields.status != "running"; });
}

namespace {

// The end of the frame: one hold of the job lock for the whole end, then the waiters told.
void end_job(Job& job, const std::function<void(JobFields&)>& change) {
  // Counted before the end shows: whoever sees the job ended sees the count moved too.
  ended_count().fetch_add(1);
  {
    std::lock_guard guard(job.lock);
    // Status, error, log and result change under one hold, so a reader holding the lock sees the
    // job either running or fully ended.
    change(job.fields);
    while (job.fields.log.size() > LOG_LIMIT) job.fields.log.pop_front();
  }
  // Notified after the lock is released, so woken waiters do not block on it at once.
  job.ended.notify_all();
}

void end_failed(Job& job, const std::string& msg) {
  // A failure that comes after a stop was asked for is the stop's doing (a tool killed part
  // way, a file closed under a read): the job was cancelled, not broken.
  if (job.stop.stop_requested()) {
    end_job(job, [&](JobFields& f) {
      f.status = "cancelled";
      f.error = "Cancelled";
      f.log.push_back("Cancelled");
      f.result = job.kept;
    });
    return;
  }
  // Without a stop request, the message is the error and is logged as "ERROR: msg".
  end_job(job, [&](JobFields& f) {
    f.status = "error";
    f.error = msg;
    f.log.push_back("ERROR: " + msg);
  });
}

}  // namespace

void run_job_frame(Job& job, const Runner& runner) {
  try {
    json::value result = runner(job);
    // Each way out of the runner ends the job exactly once.
    end_job(job, [&](JobFields& f) {
      f.result = std::move(result);
      f.status = "done";
    });
  } catch (const Cancelled&) {
    // Only a stop throws this; the stop source says so already.
    job.stop.request_stop();
    // With the stop requested, end_failed takes the cancelled branch.
    end_failed(job, "Cancelled");
  } catch (const std::exception& e) {
    end_failed(job, e.what());
  } catch (...) {
    // A thrown value that is not a std::exception still ends the job as an error.
    end_failed(job, "unknown failure");
  }
}

void start(std::shared_ptr<Job> job, Runner runner) {
  // The thread owns a shared_ptr, so the job stays alive while it runs even after it is pruned
  // from the registry.
  std::thread([job = std::move(job), runner = std::move(runner)] {
    run_job_frame(*job, runner);
  }).detach();
}

std::uint64_t jobs_ended() { return ended_count().load(); }

// An unknown id, or one already pruned, gives nullptr.
std::shared_ptr<Job> find_job(const std::string& id) {
  std::lock_guard guard(jobs_lock);
  auto it = jobs.find(id);
  return it == jobs.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Job>> all_jobs() {
  std::lock_guard guard(jobs_lock);
  // A copy, newest first.
  return {jobs_in_order.rbegin(), jobs_in_order.rend()};
}

// Like advance, but the caller supplies the base and percent. It leaves units_before_item_ and
// item_size_ unchanged.
void show_item_progress(Job& job, std::uint64_t base, double pct, double done, bool estimated) {
  job.update([&](JobFields& f) {
    f.current_pct = pct;
    if (estimated) {
      f.overall_done = static_cast<double>(base) + done;
    } else {
      f.overall_done = base + static_cast<std::uint64_t>(done);
    }
  });
}

std::vector<std::shared_ptr<Job>> cancel_running_jobs() {
  std::vector<std::shared_ptr<Job>> all;
  {
    // A snapshot is taken under jobs_lock, and cancel then takes each job's lock outside it.
    std::lock_guard guard(jobs_lock);
    all.reserve(jobs.size());
    for (const auto& [id, job] : jobs) all.push_back(job);
  }
  std::vector<std::shared_ptr<Job>> running;
  for (auto& job : all) {
    // Only jobs that were still running are returned, for the caller to wait on with wait_ended.
    if (job->cancel()) running.push_back(std::move(job));
  }
  return running;
}

}  // namespace tess::server
