// The firmware provisioning job (kind "provision"): the CFW master folder merged onto a
// card's root.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "server/jobs.hpp"

namespace tess::server {

// The runner, for start: returns the merge result. When cancelled, the files copied before
// the stop stay on the card and the result names them (a merge result of those files).
boost::json::value run_provision(Job& job, const std::string& card, const std::string& cfw_dir);

}  // namespace tess::server
