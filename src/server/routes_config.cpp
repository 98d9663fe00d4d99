#include <boost/json.hpp>

#include "platform/errors.hpp"
#include "psp/compressor.hpp"
#include "psp/config.hpp"
#include "psp/cso.hpp"
#include "psp/lz4_block.hpp"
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
  // Whether the compressor the settings choose can run now, the extension it writes, and
  // whether this build writes ZSO: the client offers compression and the format by them.
  const auto choice = psp::compressor::from_settings(o["config"].get_object());
  o["compress_ready"] = psp::compressor::available(choice);
  o["compress_ext"] = psp::compressor::extension(choice);
  o["zso"] = psp::lz4::supported();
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
