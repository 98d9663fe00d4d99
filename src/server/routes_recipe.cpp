#include <boost/json.hpp>

#include "psp/models.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

Answer get_models(const Request&) {
  json::object o;
  o["models"] = json::value_from(psp::models::all_models());
  return json_answer(o);
}

}  // namespace

void add_recipe_routes(RouteTable& table) { table.get.emplace_back("/api/models", get_models); }

}  // namespace tess::server
