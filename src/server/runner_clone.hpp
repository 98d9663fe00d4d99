// The job runners of card imaging: capture a card into a card image ("clone-capture") and
// write an image onto a card ("clone-apply"). Both run inside the job runner frame on the
// job's thread; their byte progress moves grand_total and overall_done from the first chunk
// on, and the file counts are set once, at the end.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "server/jobs.hpp"

namespace tess::server {

boost::json::value run_clone_capture(Job& job, const std::string& card, const std::string& name);

boost::json::value run_clone_apply(Job& job, const std::string& slug, const std::string& card);

}  // namespace tess::server
