#include <boost/json.hpp>

#include "platform/errors.hpp"
#include "psp/config.hpp"
#include "psp/cso.hpp"
#include "psp/pops.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

Answer get_config(const Request&) {
  json::object o;
  o["config"] = psp::config::load();
  o["maxcso"] = psp::cso::available();
  o["pops"] = psp::pops::available();
  return json_answer(o);
}

Answer post_config(const Request& req) {
  if (!req.body.is_object()) throw Error("request body is not a JSON object");
  json::object cfg = psp::config::load();
  for (const auto& m : req.body.get_object()) {
    if (cfg.contains(m.key())) cfg[m.key()] = m.value();
  }
  json::object o;
  o["config"] = psp::config::save(cfg);
  return json_answer(o);
}

}  // namespace

void add_config_routes(RouteTable& table) {
  table.get.emplace_back("/api/config", get_config);
  table.post.emplace_back("/api/config", post_config);
}

}  // namespace tess::server
