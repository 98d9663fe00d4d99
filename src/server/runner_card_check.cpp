/*
 * Runs a card check as a job: each progress report from check_card sets the job's phase, byte
 * totals and percent, and when the check returns its write and read speeds and verdict are logged
 * and its result comes back as JSON.
 */
#include "server/runner_card_check.hpp"

#include <boost/json/value_from.hpp>

#include "platform/stop.hpp"

namespace tess::server {

namespace card_check = psp::card_check;

namespace {

// Fractional bytes per second are cut off, not rounded, before size_text formats them.
std::string speed_text(double bytes_per_second) {
  return card_check::size_text(static_cast<std::uint64_t>(bytes_per_second)) + "/s";
}

}  // namespace

boost::json::value run_card_check(Job& job, const std::string& card, card_check::Mode mode,
                                  std::stop_token stop) {
  job.update([&](JobFields& f) { f.current_name = card; });
  // A stop ends the check with its test files gone, as CheckStopped, a Cancelled: the frame
  // ends the job "cancelled".
  card_check::CheckResult r = card_check::check_card(
      card, mode,
      [&job](std::uint64_t done, std::uint64_t total, std::string_view phase) {
        job.update([&](JobFields& f) {
          f.phase = phase;
          f.grand_total = total;
          f.overall_done = done;
          // A phase with no bytes reads as complete; otherwise it is done over total, so 50 of 200
          // bytes gives 25.0.
          f.current_pct =
              total == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
        });
      },
      std::move(stop));
  log(job, "wrote at " + speed_text(r.write_speed) + ", read at " + speed_text(r.read_speed));
  log(job, r.message);
  return boost::json::value_from(r);
}

}  // namespace tess::server
