#include <boost/json.hpp>

#include "platform/text.hpp"
#include "psp/clone.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "server/runner_clone.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

Answer get_clone_list(const Request&) {
  json::array images;
  for (auto& entry : psp::clone::list_images()) images.emplace_back(std::move(entry));
  json::object o;
  o["images"] = std::move(images);
  return json_answer(o);
}

Answer post_clone_capture(const Request& req) {
  // A card or name that is not text counts as not given.
  std::string card = member_string(req, "card");
  if (card.empty()) return json_error("no card selected", 400);
  // A capture under a name taken by default would add to whatever image had that name, so
  // the name is asked for rather than made up.
  std::string name = member_string(req, "name");
  if (platform::trim(name).empty()) return json_error("give the image a name", 400);

  auto job = new_job("clone-capture");
  start(job, [card, name](Job& j) { return run_clone_capture(j, card, name); });
  return job_started(*job);
}

Answer post_clone_apply(const Request& req) {
  // A card that is not text counts as not given; a slug that is not text names no image,
  // which the job finds out and says.
  std::string card = member_string(req, "card");
  if (card.empty() || !truthy(member(req, "slug"))) {
    return json_error("need a card and an image", 400);
  }
  std::string slug = member_string(req, "slug");
  if (psp::writers::being_checked(card)) return json_error("This card is being checked", 409);

  auto job = new_job("clone-apply");
  start(job, [slug, card](Job& j) { return run_clone_apply(j, slug, card); });
  return job_started(*job);
}

Answer post_clone_delete(const Request& req) {
  json::object o;
  o["ok"] = psp::clone::delete_(member_string(req, "slug"));
  return json_answer(o);
}

}  // namespace

void add_clone_routes(RouteTable& table) {
  table.get.emplace_back("/api/clone/list", get_clone_list);
  table.post.emplace_back("/api/clone/capture", post_clone_capture);
  table.post.emplace_back("/api/clone/apply", post_clone_apply);
  table.post.emplace_back("/api/clone/delete", post_clone_delete);
}

}  // namespace tess::server
