// POST /api/cso/recompress: CSO and ZSO images, in the library or on a card, written again by
// the built-in writer in the form every console reads.

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "psp/cso_check.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Every path is checked before any job is made, so one bad entry refuses the whole request. For
// example, ["a.CSO", "b.iso"] fails on "b.iso", because its lowercased extension ".iso" is neither
// ".cso" nor ".zso".
Answer post_recompress(const Request& req) {
  const json::value* list = member(req, "paths");
  if (!truthy(list)) return json_error("no images selected", 400);
  if (!list->is_array()) return json_error("paths must be a list of paths", 400);
  std::vector<fs::path> images;
  for (const json::value& p : list->get_array()) {
    if (!p.is_string()) return json_error("paths must be a list of paths", 400);
    const std::string path(p.get_string());
    const std::string ext = platform::ascii_lower(fs::path(path).extension().string());
    if (platform::has_nul(path) || (ext != ".cso" && ext != ".zso")) {
      return json_error("Not a CSO or ZSO image: " + platform::short_path(path), 400);
    }
    // A card under check answers 409 rather than 400, so the client can tell a busy card from a
    // bad path.
    if (psp::writers::being_checked(path)) return json_error("This card is being checked", 409);
    images.emplace_back(path);
  }
  auto job = new_job("recompress");
  // The job owns the moved list, which outlives this request.
  start(job, [images = std::move(images)](Job& j) { return psp::cso::recompress(images, j); });
  return job_started(*job);
}

}  // namespace

void add_cso_routes(RouteTable& table) {
  table.post.emplace_back("/api/cso/recompress", post_recompress);
}

}  // namespace tess::server
