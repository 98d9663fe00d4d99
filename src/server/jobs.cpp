#include "server/jobs.hpp"

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <map>
#include <thread>

namespace tess::server {

namespace json = boost::json;

namespace {

std::map<std::string, std::shared_ptr<Job>> _jobs;
std::mutex _jobs_lock;

std::string random_id() {
  thread_local boost::uuids::random_generator gen;
  std::string uuid = boost::uuids::to_string(gen());  // lower-case hex with dashes
  std::string id;
  for (char c : uuid) {
    if (c != '-') id += c;
    if (id.size() == 12) break;
  }
  return id;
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

std::shared_ptr<Job> _new_job(const std::string& kind) {
  auto job = std::make_shared<Job>();
  job->fields.kind = kind;
  job->fields.started = now_seconds();
  std::lock_guard guard(_jobs_lock);
  do {
    job->fields.id = random_id();
  } while (_jobs.count(job->fields.id));
  _jobs.emplace(job->fields.id, job);
  return job;
}

void _log(Job& job, std::string msg) {
  job.update([&](JobFields& f) {
    f.log.push_back(std::move(msg));
    while (f.log.size() > LOG_LIMIT) f.log.pop_front();
  });
}

void run_job_frame(Job& job, const Runner& runner) {
  try {
    json::value result = runner(job);
    job.update([&](JobFields& f) {
      f.result = std::move(result);
      f.status = "done";
    });
  } catch (const std::exception& e) {
    std::string msg = e.what();
    job.update([&](JobFields& f) {
      f.status = "error";
      f.error = msg;
      f.log.push_back("ERROR: " + msg);
      while (f.log.size() > LOG_LIMIT) f.log.pop_front();
    });
  } catch (...) {
    job.update([&](JobFields& f) {
      f.status = "error";
      f.error = "unknown failure";
      f.log.push_back("ERROR: unknown failure");
      while (f.log.size() > LOG_LIMIT) f.log.pop_front();
    });
  }
}

void _start(std::shared_ptr<Job> job, Runner runner) {
  std::thread([job = std::move(job), runner = std::move(runner)] {
    run_job_frame(*job, runner);
  }).detach();
}

std::shared_ptr<Job> find_job(const std::string& id) {
  std::lock_guard guard(_jobs_lock);
  auto it = _jobs.find(id);
  return it == _jobs.end() ? nullptr : it->second;
}

Answer job_started(const Job& job) {
  json::object o;
  o["job_id"] = job.fields.id;  // the id never changes after creation
  return json_answer(o);
}

Answer job_status_route(const Request& req) {
  std::string id = req.route.substr(req.route.rfind('/') + 1);
  auto job = find_job(id);
  if (!job) return json_error("no such job", 404);
  JobFields snapshot = job->snapshot();
  return json_answer(to_json(snapshot));
}

}  // namespace tess::server
