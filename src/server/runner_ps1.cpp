#include "server/runner_ps1.hpp"

#include <boost/json.hpp>
#include <optional>

#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "psp/pops.hpp"

namespace tess::server {

namespace json = boost::json;

namespace {

// How much of a failed conversion's output its log line shows.
constexpr std::size_t TAIL_CHARS = 120;

}  // namespace

json::value run_ps1(Job& job, const std::string& card, const std::vector<std::string>& paths,
                    const std::map<std::string, std::string>& titles) {
  job.update([&](JobFields& f) {
    f.phase = "Converting PS1 games";
    f.files_total = paths.size();
    f.grand_total = paths.size();
  });
  json::array converted;
  json::array failed;  // {"input": <file name>, "reason": <as its log line gives it>}
  const std::stop_token stop = job.stop_token();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    platform::throw_if_stopped(stop);
    const std::string& path = paths[i];
    std::string name = psp::pops::file_name(path);
    job.update([&](JobFields& f) { f.current_name = std::move(name); });
    std::optional<std::string> title;
    if (auto it = titles.find(path); it != titles.end()) title = it->second;

    psp::pops::ConvertResult r =
        psp::pops::convert_one(path, card, i, title, psp::pops::CONVERT_TIMEOUT, stop);
    if (r.ok) {
      converted.emplace_back(r.gameid);
      job.keep(json::object{{"converted", converted}});
      log(job, "✓ " + r.input + " → " + r.gameid + "/EBOOT.PBP");
    } else {
      std::string reason =
          r.log.empty() ? "converter failed" : platform::last_chars(r.log, TAIL_CHARS);
      log(job, "✗ " + r.input + " — " + reason);
      failed.push_back(json::object{{"input", r.input}, {"reason", std::move(reason)}});
    }
    // Failed conversions count as handled too: progress is images gone through.
    job.update([&](JobFields& f) {
      f.files_done = i + 1;
      f.overall_done = i + 1;
    });
  }
  json::value result =
      json::object{{"converted", std::move(converted)}, {"failed", std::move(failed)}};
  // The frame sets the result again together with the status; setting it here first keeps the
  // record's order of changes: result, phase, status.
  job.update([&](JobFields& f) {
    f.result = result;
    f.phase = "Done";
  });
  return result;
}

}  // namespace tess::server
