/*
 * Handles the PS1 routes: one lists the PS1 images in a source folder through psp::pops, and the
 * other checks a conversion request and starts a "ps1" job that runs run_ps1 on the chosen card. A
 * member of the wrong JSON type throws Error, while a missing member answers 400 with a message.
 * add_ps1_routes registers both handlers.
 */
#include <boost/json.hpp>

#include "platform/errors.hpp"
#include "psp/pops.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "server/runner_ps1.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

Answer post_ps1_list(const Request& req) {
  std::string src;
  // An absent or null "src" leaves src empty, and list_ps1 is called with the empty string.
  if (const json::value* v = member(req, "src"); v && !v->is_null()) {
    if (!v->is_string()) throw Error("\"src\" is not a folder path");
    src = std::string(v->get_string());
  }
  json::object o;
  o["items"] = json::value_from(psp::pops::list_ps1(src));
  return json_answer(o);
}

// The checks run in a set order: a missing card, a missing popstation binary and missing paths
// answer 400 before any member's type is looked at. So a request with a card of the wrong type and
// no binary set gets the Settings message, not an Error.
Answer post_ps1_convert(const Request& req) {
  const json::value* card = member(req, "card");
  if (!truthy(card)) return json_error("no card selected", 400);
  if (!psp::pops::available()) {
    return json_error("Set your popstation binary in Settings first.", 400);
  }
  const json::value* paths = member(req, "paths");
  if (!truthy(paths)) return json_error("no PS1 games selected", 400);

  if (!card->is_string()) throw Error("\"card\" is not a card path");
  if (auto refused = refuse_card_with_nul(card->get_string())) return *refused;
  if (!paths->is_array()) throw Error("\"paths\" is not a list of image paths");
  std::vector<std::string> image_paths;
  for (const auto& p : paths->get_array()) {
    if (!p.is_string()) throw Error("\"paths\" is not a list of image paths");
    image_paths.emplace_back(p.get_string());
  }
  std::map<std::string, std::string> titles;
  if (const json::value* t = member(req, "titles"); truthy(t)) {
    if (!t->is_object()) throw Error("\"titles\" is not a map from image path to title");
    // A title that is not text (null included) means no title of the client's.
    for (const auto& m : t->get_object()) {
      if (m.value().is_string()) titles.emplace(m.key(), m.value().get_string());
    }
  }

  auto job = new_job("ps1");
  // The card, paths and titles are copied or moved into the job, so they stay valid after the
  // request returns.
  start(job,
        [card = std::string(card->get_string()), image_paths = std::move(image_paths),
         titles = std::move(titles)](Job& j) { return run_ps1(j, card, image_paths, titles); });
  return job_started(*job);
}

}  // namespace

void add_ps1_routes(RouteTable& table) {
  table.post.emplace_back("/api/ps1/list", post_ps1_list);
  table.post.emplace_back("/api/ps1/convert", post_ps1_convert);
}

}  // namespace tess::server
