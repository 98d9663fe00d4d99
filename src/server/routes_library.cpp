#include <boost/json.hpp>

#include "platform/errors.hpp"
#include "platform/json_text.hpp"
#include "psp/config.hpp"
#include "psp/dump_verify.hpp"
#include "psp/library.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "server/runner_ingest.hpp"

namespace tess::server {

namespace json = boost::json;
namespace library = psp::library;

std::string library_dir_setting() {
  json::object cfg = psp::config::load();
  const json::value* v = cfg.if_contains("library_dir");
  if (!truthy(v)) return {};
  if (!v->is_string()) throw Error("the setting library_dir is not text");
  return std::string(v->get_string());
}

namespace {

// The body's "plan" as a list; missing or empty gives an empty list.
json::array plan_member(const Request& req) {
  const json::value* v = member(req, "plan");
  if (!truthy(v)) return {};
  if (!v->is_array()) throw Error("plan is not a list");
  return v->get_array();
}

// {"games": [...], "library_dir": dir} in the API's text form, written straight from the
// entries: a large library would otherwise be built up as JSON values only to be turned
// into text.
std::string library_text(const std::vector<library::LibraryEntry>& games,
                         const std::vector<psp::dat::Verdict>& dumps, const std::string& dir) {
  std::string out = "{\"games\": [";
  out.reserve(games.size() * 220 + dir.size() + 32);
  bool first = true;
  for (std::size_t i = 0; i < games.size(); ++i) {
    const library::LibraryEntry& e = games[i];
    out += first ? "{\"name\": " : ", {\"name\": ";
    first = false;
    platform::append_json_string(out, e.name);
    out += ", \"path\": ";
    platform::append_json_string(out, e.path);
    out += ", \"size\": ";
    out += std::to_string(e.size);
    out += ", \"ext\": ";
    platform::append_json_string(out, e.ext);
    out += ", \"title\": ";
    platform::append_json_string(out, e.title);
    for (auto [key, value] : {std::pair{", \"game_id\": ", &e.game_id},
                              std::pair{", \"cso_problem\": ", &e.cso_problem}}) {
      out += key;
      if (*value) {
        platform::append_json_string(out, **value);
      } else {
        out += "null";
      }
    }
    out += ", \"dump\": ";
    out += platform::to_json_text(json::value_from(dumps[i]));
    out += '}';
  }
  out += "], \"library_dir\": ";
  platform::append_json_string(out, dir);
  out += '}';
  return out;
}

Answer get_library(const Request&) {
  std::string dir = library_dir_setting();
  std::vector<library::LibraryEntry> games;
  if (!dir.empty()) {
    try {
      games = library::scan_library(dir);
    } catch (const NotFound& e) {
      return json_error(e.what(), 400);
    }
  }
  Answer a;
  a.content_type = "application/json";
  a.body = library_text(games, psp::dump_verify::verdicts(games), dir);
  return a;
}

Answer post_organize_plan(const Request& req) {
  std::string dir = member_string(req, "dir");
  if (dir.empty()) dir = library_dir_setting();
  if (dir.empty()) return json_error("no library folder set", 400);
  // "naming": "dat" names the verified games as the DAT does; the others keep the convention.
  library::OrganizeOptions options;
  if (member_string(req, "naming") == "dat") options.name = psp::dump_verify::dat_naming();
  json::object o;
  o["plan"] = json::value_from(library::plan_organize(dir, options));
  return json_answer(o);
}

Answer post_organize_apply(const Request& req) {
  json::object o;
  o["result"] = json::value_from(library::apply_organize(plan_member(req)));
  return json_answer(o);
}

Answer post_ingest_plan(const Request& req) {
  std::string lib = library_dir_setting();
  std::string src = member_string(req, "src");
  if (src.empty()) return json_error("no source folder", 400);
  if (lib.empty()) return json_error("set a library folder in Settings first", 400);
  // Ingesting the library into itself would only rename its files, and report the ones
  // already named so as taken. A library inside the dump folder, or a dump folder inside the
  // library, is fine: only the files directly in the dump folder move.
  if (library::same_folder(src, lib)) {
    return json_error(
        "The dump folder is the library folder itself. Choose the folder that holds the fresh "
        "dumps, or use Rename the library.",
        400);
  }
  json::object o;
  o["plan"] = json::value_from(library::plan_ingest(src, lib));
  return json_answer(o);
}

Answer post_ingest_apply(const Request& req) {
  json::array plan = plan_member(req);
  auto job = new_job("ingest");
  start(job, [plan = std::move(plan)](Job& j) { return run_ingest(j, plan); });
  return job_started(*job);
}

}  // namespace

void add_library_routes(RouteTable& table) {
  table.get.emplace_back("/api/library", get_library);
  table.post.emplace_back("/api/organize/plan", post_organize_plan);
  table.post.emplace_back("/api/organize/apply", post_organize_apply);
  table.post.emplace_back("/api/ingest/plan", post_ingest_plan);
  table.post.emplace_back("/api/ingest/apply", post_ingest_apply);
}

}  // namespace tess::server
