#include <boost/json.hpp>
#include <string>

#include "platform/fs.hpp"
#include "psp/config.hpp"
#include "psp/transfer.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "server/runner_provision.hpp"

namespace tess::server {

namespace json = boost::json;

// Merges the CFW master folder onto the card's root, with byte progress.
json::value run_provision(Job& job, const std::string& card, const std::string& cfw_dir) {
  job.update([](JobFields& f) { f.current_name = "CFW payload"; });
  psp::transfer::MergeResult merged;
  try {
    merged = psp::transfer::merge_tree(
        cfw_dir, card,
        [&job](std::uint64_t done, std::uint64_t size, std::uint64_t overall, std::uint64_t total) {
          job.update([&](JobFields& f) {
            f.grand_total = total;
            f.overall_done = overall;
            f.current_pct =
                size == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(size) * 100.0;
          });
        },
        job.stop_token());
  } catch (const psp::transfer::MergeStopped& e) {
    // The files copied before the stop stay on the card; the result names them.
    job.keep(json::value_from(e.done));
    throw;
  }
  json::value result = json::value_from(merged);
  // The result is in the record before its log line appears.
  job.update([&](JobFields& f) { f.result = result; });
  log(job, "provisioned " + std::to_string(merged.count) + " files");
  return result;
}

namespace {

Answer post_provision(const Request& req) {
  json::object cfg = psp::config::load();
  const json::value* card = member(req, "card");
  // A card that is not a text would name no folder at all.
  if (!truthy(card) || !card->is_string()) return json_error("no card selected", 400);
  if (auto refused = refuse_card_with_nul(card->get_string())) return *refused;
  const json::value* cfw = cfg.if_contains("cfw_dir");
  std::string cfw_dir = cfw && cfw->is_string() ? std::string(cfw->get_string()) : "";
  if (cfw_dir.empty() || !platform::is_dir(cfw_dir)) {
    return json_error("Set a valid CFW master folder in Settings first.", 400);
  }
  auto job = new_job("provision");
  start(job, [card_path = std::string(card->get_string()), cfw_dir](Job& j) {
    return run_provision(j, card_path, cfw_dir);
  });
  return job_started(*job);
}

}  // namespace

void add_provision_routes(RouteTable& table) {
  table.post.emplace_back("/api/provision", post_provision);
}

}  // namespace tess::server
