#include <boost/json.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "psp/card_contents.hpp"
#include "psp/volumes.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;
namespace card_contents = psp::card_contents;

namespace {

// The first "card" value of the query, decoded by the form rules; empty when there is none.
std::string query_card(std::string_view query) {
  if (!boost::urls::parse_query(query)) return {};
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : boost::urls::params_view(query, form)) {
    if (param.key == "card") return platform::sanitize_utf8(param.value);
  }
  return {};
}

std::string card_of(const Request& req) {
  const json::value* card = member(req, "card");
  if (!truthy(card) || !card->is_string()) return {};
  return std::string(card->get_string());
}

Answer get_card(const Request& req) {
  std::string card = query_card(req.query);
  if (card.empty()) return json_error("no card selected", 400);
  try {
    return json_answer(json::value_from(card_contents::read_card(card)));
  } catch (const NotFound& e) {
    return json_error(e.what(), 400);
  }
}

Answer post_clean(const Request& req) {
  std::string card = card_of(req);
  if (card.empty()) return json_error("no card selected", 400);
  if (auto why = psp::volumes::card_refusal(card, psp::volumes::CardUse::contents)) {
    return json_error(*why, 400);
  }
  return json_answer(json::value_from(card_contents::clean_card(card)));
}

Answer post_remove(const Request& req) {
  std::string card = card_of(req);
  if (card.empty()) return json_error("no card selected", 400);
  const json::value* list = member(req, "paths");
  if (!truthy(list)) return json_error("no games selected", 400);
  if (!list->is_array()) return json_error("paths is not a list", 400);
  std::vector<std::string> paths;
  for (const json::value& p : list->get_array()) {
    if (!p.is_string()) return json_error("Not a game on this card: " + json::serialize(p), 400);
    paths.emplace_back(p.get_string());
  }
  if (auto why = psp::volumes::card_refusal(card, psp::volumes::CardUse::contents)) {
    return json_error(*why, 400);
  }
  if (auto why = card_contents::refusal(card, paths)) return json_error(*why, 400);
  return json_answer(json::value_from(card_contents::remove_games(card, paths)));
}

}  // namespace

void add_card_contents_routes(RouteTable& table) {
  table.get.emplace_back("/api/card", get_card);
  table.post.emplace_back("/api/card/clean", post_clean);
  table.post.emplace_back("/api/card/remove", post_remove);
}

}  // namespace tess::server
