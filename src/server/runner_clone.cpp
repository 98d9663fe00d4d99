/*
 * Runs card capture and image apply as jobs through the clone library, both with the same
 * byte-progress callback and the job's stop token. On a stop, the partial counts from the
 * exception are kept on the job and the exception is rethrown to the frame; on success the file
 * count is set, logged, and the result returned as JSON.
 */
#include "server/runner_clone.hpp"

#include <boost/json/value_from.hpp>

#include "psp/clone.hpp"

namespace tess::server {

namespace clone = psp::clone;

namespace {

clone::CloneProgress progress_of(Job& job) {
  // The callback holds the job by reference, so it must not outlive the job; each report replaces
  // grand_total and overall_done instead of adding to them.
  return [&job](std::uint64_t done, std::uint64_t total) {
    job.update([&](JobFields& f) {
      f.grand_total = total;
      f.overall_done = done;
    });
  };
}

void count_files(Job& job, std::uint64_t files) {
  job.update([&](JobFields& f) {
    f.files_done = files;
    // Done and total are set equal because the count is only known once the run has finished.
    f.files_total = files;
  });
}

}  // namespace

boost::json::value run_clone_capture(Job& job, const std::string& card, const std::string& name) {
  job.update([](JobFields& f) { f.phase = "Imaging card"; });
  clone::CaptureResult r;
  try {
    r = clone::capture(card, name, progress_of(job), job.stop_token());
  } catch (const clone::CloneStopped& e) {
    job.keep(boost::json::object{
        {"files", e.files}, {"bytes", e.bytes}, {"image_removed", e.image_removed}});
    // Rethrown so the job still ends through the frame's handling of the stop.
    throw;
  }
  count_files(job, r.files);
  log(job, "captured " + std::to_string(r.files) + " files (" + r.name + ")");
  return boost::json::value_from(r);
}

boost::json::value run_clone_apply(Job& job, const std::string& slug, const std::string& card) {
  job.update([](JobFields& f) { f.phase = "Writing image to card"; });
  clone::ApplyResult r;
  try {
    r = clone::apply(slug, card, progress_of(job), job.stop_token());
  } catch (const clone::CloneStopped& e) {
    job.keep(boost::json::object{{"files", e.files}, {"bytes", e.bytes}});
    throw;
  }
  count_files(job, r.files);
  log(job, "wrote " + std::to_string(r.files) + " files to card");
  return boost::json::value_from(r);
}

}  // namespace tess::server
