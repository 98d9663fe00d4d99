// The job runner of the card check ("card check"): runs the check inside the job runner
// frame on the job's thread. Its progress is the bytes written and then the bytes read back:
// `phase` is "Writing" and then "Reading", `grand_total` and `overall_done` the phase's
// total and bytes done, `current_pct` their ratio. The result is the check's record; the
// log gets a line for each phase's speed and the verdict. A check stopped through `stop`
// ends as a failure (its test files gone).
#pragma once

#include <boost/json/value.hpp>
#include <stop_token>
#include <string>

#include "psp/card_check.hpp"
#include "server/jobs.hpp"

namespace tess::server {

boost::json::value _run_card_check(Job& job, const std::string& card, psp::card_check::Mode mode,
                                   std::stop_token stop);

}  // namespace tess::server
