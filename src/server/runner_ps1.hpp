// The PS1 conversion job (kind "ps1"): runs the converter once per image, one after another,
// on the job's thread.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <vector>

#include "server/jobs.hpp"

namespace tess::server {

// Converts `paths` in order onto the card at `card`; `titles` maps an image path, exactly as
// in `paths`, to its title. Progress counts images. A conversion that reports failure is
// logged and the batch goes on; a failure thrown by a conversion ends the job. Returns
// {"converted": [<game id>, ...], "failed": [{"input": <file name>, "reason": <text>}, ...]}
// (the failed conversions in order, each reason as its log line gives it) and leaves "phase"
// at "Done".
boost::json::value run_ps1(Job& job, const std::string& card, const std::vector<std::string>& paths,
                           const std::map<std::string, std::string>& titles);

}  // namespace tess::server
