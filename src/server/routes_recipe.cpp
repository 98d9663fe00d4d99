/*
 * Serves the device models and the saved recipes: listing, saving and deleting recipes, and
 * running one on a card as a "recipe" job through run_recipe. Storage is in psp::recipes, and this
 * file only unpacks request members and maps refusals to status codes.
 */
#include <boost/json.hpp>

#include "platform/errors.hpp"
#include "psp/compressor.hpp"
#include "psp/config.hpp"
#include "psp/models.hpp"
#include "psp/recipes.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "server/runner_recipe.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

Answer get_models(const Request&) {
  // The models are constants: their answer is built once.
  static const Answer answer = [] {
    json::object o;
    o["models"] = json::value_from(psp::models::all_models());
    return json_answer(o);
  }();
  return answer;
}

Answer get_recipes(const Request&) {
  json::object o;
  o["recipes"] = psp::recipes::list_recipes();
  return json_answer(o);
}

Answer post_recipes_save(const Request& req) {
  if (!req.body.is_object()) throw Error("request body is not a JSON object");
  json::object o;
  o["recipe"] = psp::recipes::save_recipe(req.body.get_object());
  return json_answer(o);
}

Answer post_recipes_delete(const Request& req) {
  const json::value* id = member(req, "id");
  json::object o;
  // A missing "id" is passed as an empty JSON string, and whatever delete_recipe returns is
  // answered as "ok".
  o["ok"] = psp::recipes::delete_recipe(id ? *id : json::value(""));
  return json_answer(o);
}

// The refusals come in this order: no card (400), a card being checked (409), an unknown recipe
// (404), an unavailable compressor (400, asked only when the recipe's "compress" is truthy), then
// a NUL in the card. So a request with no card and an unknown id gets 400, not 404.
Answer post_recipes_run(const Request& req) {
  const json::value* id = member(req, "id");
  std::optional<json::object> recipe = psp::recipes::get_recipe(id ? *id : json::value(""));
  if (!truthy(member(req, "card"))) return json_error("no card selected", 400);
  if (psp::writers::being_checked(member_string(req, "card"))) {
    return json_error("This card is being checked", 409);
  }
  if (!recipe) return json_error("recipe not found", 404);
  if (truthy(recipe->if_contains("compress"))) {
    const auto compressor = psp::compressor::from_settings(psp::config::load());
    if (!psp::compressor::available(compressor)) {
      return json_error(psp::compressor::refusal(compressor), 400);
    }
  }
  if (auto refused = refuse_card_with_nul(member_string(req, "card"))) return *refused;
  auto job = new_job("recipe");
  // The card text is read again here for the job's own copy, and the recipe is moved out of the
  // optional.
  start(job, [card = member_string(req, "card"), recipe = std::move(*recipe)](Job& j) {
    return run_recipe(j, card, recipe);
  });
  return job_started(*job);
}

}  // namespace

void add_recipe_routes(RouteTable& table) {
  table.get.emplace_back("/api/models", get_models);
  table.get.emplace_back("/api/recipes", get_recipes);
  table.post.emplace_back("/api/recipes/save", post_recipes_save);
  table.post.emplace_back("/api/recipes/delete", post_recipes_delete);
  table.post.emplace_back("/api/recipes/run", post_recipes_run);
}

}  // namespace tess::server
