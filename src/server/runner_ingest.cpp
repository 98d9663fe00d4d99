/*
 * Moves each planned file to its target inside an ingest job, measuring progress by the sizes the
 * plan claims. The grand total is summed before any move; each item then has its target checked,
 * its parent folders made and its file moved, with the growing list of moved names kept on the job
 * so a stop or failure still reports them.
 */
#include "server/runner_ingest.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/stop.hpp"
#include "psp/library.hpp"
#include "psp/transfer.hpp"

namespace tess::server {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// An item's "size"; 0 when it is absent or not a byte count.
std::uint64_t item_size(const json::value& item) {
  const json::object* o = item.if_object();
  const json::value* v = o ? o->if_contains("size") : nullptr;
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  // Negative signed sizes and non-integer numbers such as 1.5 count as 0.
  if (v->is_int64() && v->get_int64() > 0) return static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

std::string item_path(const json::value& item, std::string_view key) {
  const json::object* o = item.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  // An empty string is refused like a missing key, since it names no file.
  if (!v || !v->is_string() || v->get_string().empty()) {
    throw Error("plan item without \"" + std::string(key) + "\"");
  }
  return std::string(v->get_string());
}

}  // namespace

json::value run_ingest(Job& job, const json::array& plan) {
  std::uint64_t grand_total = 0;
  for (const json::value& item : plan) grand_total += item_size(item);
  job.update([&](JobFields& f) {
    f.files_total = plan.size();
    f.grand_total = grand_total;
  });

  std::uint64_t done = 0;
  json::array moved;
  const std::stop_token stop = job.stop_token();
  for (const json::value& item : plan) {
    // Checked only between items; a stop during a move is left to move_file, which gets the token.
    platform::throw_if_stopped(stop);
    fs::path source = item_path(item, "path");
    fs::path target = item_path(item, "target");
    std::string src_name = source.filename().string();
    std::string dst_name = target.filename().string();
    job.update([&](JobFields& f) { f.current_name = src_name; });
    // A taken target is never overwritten; its source stays where it was.
    if (platform::exists(target, false)) {
      log(job, "skip (exists): " + dst_name);
    } else {
      if (target.has_parent_path()) platform::make_dirs(target.parent_path());
      psp::transfer::move_file(source, target, stop);
      moved.emplace_back(dst_name);
      job.keep(json::object{{"moved", moved}});
      log(job, src_name + "  ->  " + dst_name);
    }
    // Skipped items add their size too, so sizes 100 and 50 with the first skipped still end at
    // 150, the grand total.
    done += item_size(item);
    job.update([&](JobFields& f) {
      f.overall_done = done;
      f.files_done += 1;
    });
  }
  json::object result;
  result["moved"] = std::move(moved);
  return result;
}

}  // namespace tess::server
