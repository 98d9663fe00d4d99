// The job routes: GET /api/jobs answers the records of this run's jobs, newest first (a client
// that reloads finds its jobs again); GET /api/job/<id> answers one job's record; POST
// /api/job/<id>/cancel asks a running job to stop. The id is the text after the last "/"
// (before "/cancel").

#include <boost/json.hpp>
#include <string>

#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

constexpr std::string_view JOB_PREFIX = "/api/job/";
constexpr std::string_view CANCEL_SUFFIX = "/cancel";

std::string id_of(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

Answer get_job(const Request& req) {
  auto job = find_job(id_of(req.route));
  if (!job) return json_error("no such job", 404);
  JobFields snapshot = job->snapshot();
  return json_answer(to_json(snapshot));
}

// Each record is a snapshot of its own moment, taken under its job lock alone, as the status
// route takes it.
Answer get_jobs(const Request&) {
  json::array list;
  for (const auto& job : all_jobs()) list.push_back(to_json(job->snapshot()));
  json::object o;
  o["jobs"] = std::move(list);
  return json_answer(o);
}

// The job ends at its next safe point; the client follows it by polling as before.
Answer post_cancel(const Request& req) {
  std::string_view route = req.route;
  route.remove_suffix(CANCEL_SUFFIX.size());
  auto job = find_job(id_of(route));
  if (!job) return json_error("no such job", 404);
  if (!job->cancel()) return json_error("job is not running", 409);
  return json_answer(json::object{{"ok", true}});
}

}  // namespace

Answer job_started(const Job& job) {
  json::object o;
  o["job_id"] = job.fields.id;  // the id never changes after creation
  return json_answer(o);
}

void add_job_routes(RouteTable& table) {
  table.get.emplace_back("/api/jobs", get_jobs);
  table.get_patterns.push_back({std::string(JOB_PREFIX), "", get_job});
  table.post_patterns.push_back({std::string(JOB_PREFIX), std::string(CANCEL_SUFFIX), post_cancel});
}

}  // namespace tess::server
