#include <boost/json.hpp>

#include "psp/structure.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

// The card path of a request, or the empty string when the request names none. A "card"
// that is not a string names no card either.
std::string card_of(const Request& req) {
  const json::value* card = member(req, "card");
  if (!truthy(card) || !card->is_string()) return {};
  return std::string(card->get_string());
}

Answer post_prep(const Request& req) {
  std::string card = card_of(req);
  if (card.empty()) return json_error("no card selected", 400);
  json::object o;
  o["result"] = json::value_from(psp::structure::ensure_structure(card));
  return json_answer(o);
}

}  // namespace

void add_card_routes(RouteTable& table) { table.post.emplace_back("/api/prep", post_prep); }

}  // namespace tess::server
