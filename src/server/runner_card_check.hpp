// The job runner of the card check ("card check"): runs the check inside the job runner
// frame on the job's thread. Its progress is the bytes written and then the bytes read back:
// `phase` is "Writing" and then "Reading", `grand_total` and `overall_done` the phase's
// total and bytes done, `current_pct` their ratio. The result is the check's record; the
// log gets a line for each phase's speed and the verdict. A check stopped through `stop`
// removes its test files and throws Cancelled.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <stop_token>
#include <string>

#include "psp/card_check.hpp"
#include "server/jobs.hpp"

namespace tess::server {

// A seam for tests: when set, POST /api/card/check hands it to each new check job as the
// job's `watch` before the job starts (to act at an exact point of the check). Set and
// cleared by the test's thread while no check starts.
inline std::function<void(Job&)> card_check_watch;

boost::json::value run_card_check(Job& job, const std::string& card, psp::card_check::Mode mode,
                                  std::stop_token stop);

}  // namespace tess::server
