#include <boost/json.hpp>

#include "platform/desktop_host.hpp"
#include "platform/json_text.hpp"
#include "psp/structure.hpp"
#include "psp/volumes.hpp"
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

// The chooser's prompt: the default when the request has none; a value that is not a
// string is shown in its JSON form.
std::string prompt_of(const Request& req, std::string_view fallback) {
  const json::value* prompt = member(req, "prompt");
  if (!prompt) return std::string(fallback);
  if (prompt->is_string()) return std::string(prompt->get_string());
  return platform::to_json_text(*prompt);
}

json::value path_or_null(const std::optional<std::string>& path) {
  json::object o;
  o["path"] = path ? json::value(*path) : json::value(nullptr);
  return o;
}

Answer post_prep(const Request& req) {
  std::string card = card_of(req);
  if (card.empty()) return json_error("no card selected", 400);
  json::object o;
  o["result"] = json::value_from(psp::structure::ensure_structure(card));
  return json_answer(o);
}

Answer get_volumes(const Request&) {
  json::object o;
  o["volumes"] = json::value_from(psp::volumes::list_volumes());
  return json_answer(o);
}

Answer post_eject(const Request& req) {
  std::string card = card_of(req);
  if (card.empty()) return json_error("no card selected", 400);
  platform::EjectAnswer answer = platform::desktop_host().eject(card);
  json::object o;
  o["ok"] = answer.ok;
  o["message"] = answer.message;
  return json_answer(o, answer.ok ? 200 : 400);
}

Answer post_choose_folder(const Request& req) {
  return json_answer(
      path_or_null(platform::desktop_host().choose_folder(prompt_of(req, "Select a folder"))));
}

Answer post_choose_file(const Request& req) {
  return json_answer(
      path_or_null(platform::desktop_host().choose_file(prompt_of(req, "Select a file"))));
}

}  // namespace

void add_card_routes(RouteTable& table) {
  table.post.emplace_back("/api/choose-folder", post_choose_folder);
  table.post.emplace_back("/api/choose-file", post_choose_file);
  table.post.emplace_back("/api/prep", post_prep);
  table.get.emplace_back("/api/volumes", get_volumes);
  table.post.emplace_back("/api/eject", post_eject);
}

}  // namespace tess::server
