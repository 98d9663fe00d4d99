// DAT files and the dump check: POST /api/dat imports a DAT, GET /api/dat lists the DATs in
// use, POST /api/library/verify starts the "verify library" job, GET /api/library/report
// gives every library file's verdict and the DATs' missing games as JSON or CSV.
#include <boost/json.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "psp/dat.hpp"
#include "psp/dump_verify.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;
namespace dat = psp::dat;
namespace dump_verify = psp::dump_verify;

namespace {

inline constexpr std::string_view VERIFY_KIND = "verify library";

// The first value of `key` in the query, decoded by the form rules; empty when absent.
std::string query_value(std::string_view query, std::string_view key) {
  if (!boost::urls::parse_query(query)) return {};
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : boost::urls::params_view(query, form)) {
    if (param.key == key) return platform::sanitize_utf8(param.value);
  }
  return {};
}

// POST /api/dat {"path"}: {"name", "description", "version", "games"}.
Answer post_dat(const Request& req) {
  std::string path = member_string(req, "path");
  if (path.empty()) return json_error("no DAT file given", 400);
  try {
    return json_answer(json::value_from(dat::import_dat(path)));
  } catch (const dat::DatError& e) {
    return json_error(platform::short_path(path) + " is not a DAT file: " + e.what(), 400);
  }
}

// GET /api/dat: {"dats": [{"path", "name", "description", "version", "games"}]}, the
// members after "path" null for a listed DAT that was never imported.
Answer get_dat(const Request&) {
  json::array dats;
  for (const auto& [path, summary] : dat::list_dats()) {
    json::object o{{"path", path}};
    json::value s = summary ? json::value_from(*summary) : json::value(nullptr);
    for (const char* key : {"name", "description", "version", "games"}) {
      o[key] = s.is_object() ? s.get_object().at(key) : json::value(nullptr);
    }
    dats.push_back(std::move(o));
  }
  return json_answer(json::object{{"dats", std::move(dats)}});
}

bool verify_running() {
  for (const auto& job : all_jobs()) {
    JobFields f = job->snapshot();
    if (f.kind == VERIFY_KIND && f.status == "running") return true;
  }
  return false;
}

// POST /api/library/verify: starts the job that hashes and judges the library's files.
Answer post_verify(const Request&) {
  std::string dir = library_dir_setting();
  if (dir.empty()) return json_error("no library folder set", 400);
  if (!platform::is_dir(dir)) {
    return json_error("Library folder not found: " + platform::short_path(dir), 400);
  }
  if (dat::load_dats().empty()) {
    return json_error("No DAT file is in use: import one under Settings first.", 400);
  }
  // Two checks at once would read every file twice and race to save the results.
  if (verify_running()) return json_error("The library's dumps are being checked already.", 409);
  auto job = new_job(std::string(VERIFY_KIND));
  start(job, [dir](Job& j) { return json::value_from(dump_verify::verify_library(dir, j)); });
  return job_started(*job);
}

// GET /api/library/report?format=json|csv (json when absent).
Answer get_report(const Request& req) {
  std::string format = query_value(req.query, "format");
  if (format.empty()) format = "json";
  if (format != "json" && format != "csv") {
    return json_error(R"(The report's format must be "csv" or "json")", 400);
  }
  std::string dir = library_dir_setting();
  if (dir.empty()) return json_error("no library folder set", 400);
  dump_verify::Report report;
  try {
    report = dump_verify::make_report(dir);
  } catch (const NotFound& e) {
    return json_error(e.what(), 400);
  }
  if (format == "json") return json_answer(json::value_from(report));
  Answer a;
  a.content_type = "text/csv; charset=utf-8";
  a.body = dump_verify::report_csv(report);
  a.headers.emplace_back("Content-Disposition", R"(attachment; filename="dump-report.csv")");
  return a;
}

}  // namespace

void add_dat_routes(RouteTable& table) {
  table.post.emplace_back("/api/dat", post_dat);
  table.get.emplace_back("/api/dat", get_dat);
  table.post.emplace_back("/api/library/verify", post_verify);
  table.get.emplace_back("/api/library/report", get_report);
}

}  // namespace tess::server
