// The ingest job: moves fresh dumps into the library as planned by library::plan_ingest.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "server/jobs.hpp"

namespace tess::server {

// The runner of a job of kind "ingest", run inside the job runner frame on the job's
// thread. Each item of `plan` (as the client sent it back; only "path", "target" and "size"
// are used) is moved to its target unless the target is taken, which is logged and skipped.
// An unusable item, a missing source or a failed move throws, ending the job; the moves
// before it stay. Returns {"moved": [target file names]}.
boost::json::value run_ingest(Job& job, const boost::json::array& plan);

}  // namespace tess::server
