#include <boost/json.hpp>
#include <memory>
#include <string>

#include "psp/card_check.hpp"
#include "psp/volumes.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "server/runner_card_check.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

// POST /api/card/check {"card", "mode": "full" | "speed"}: checks the card's real capacity
// and speed in a job of kind "card check".
Answer post_card_check(const Request& req) {
  std::string card = member_string(req, "card");
  if (card.empty()) return json_error("no card selected", 400);
  std::optional<psp::card_check::Mode> mode =
      psp::card_check::parse_mode(member_string(req, "mode"));
  if (!mode) return json_error(R"(The check's mode must be "full" or "speed")", 400);
  // The check fills the whole file system it is given: only the root of a card's.
  if (auto why = psp::volumes::card_refusal(card, psp::volumes::CardUse::check)) {
    return json_error(*why, 400);
  }

  // The card is held from here until the job ends: no writer may start on it meanwhile.
  auto hold = std::make_shared<psp::writers::CheckHold>();
  try {
    *hold = psp::writers::hold_for_check(card);
  } catch (const Error& e) {
    return json_error(e.what(), 409);
  }

  auto job = new_job("card check");
  job->watch = card_check_watch;
  start(job, [card, mode = *mode, hold](Job& j) {
    psp::writers::CheckHold held = std::move(*hold);
    return run_card_check(j, card, mode, j.stop_token());
  });
  return job_started(*job);
}

}  // namespace

void add_card_check_routes(RouteTable& table) {
  table.post.emplace_back("/api/card/check", post_card_check);
}

}  // namespace tess::server
