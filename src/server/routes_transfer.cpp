// POST /api/transfer and its runner: the chosen game images into a card's ISO folder, each
// copied (optionally verified) or compressed from ISO to CSO on the way.

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "psp/compressor.hpp"
#include "psp/config.hpp"
#include "psp/cso.hpp"
#include "psp/put_game.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "server/runner_transfer.hpp"

namespace tess::server {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::uint64_t size_of(const fs::path& p) {
  // A game path with a NUL names no file: it fails as a missing game, before anything is
  // written.
  return platform::file_status(p).size;
}

// The saving of a CSO in whole percent, an exact half rounded to the even neighbour.
std::string saving_text(const psp::cso::CompressResult& r) {
  double saving = r.in_size > 0 ? (1.0 - r.ratio) * 100.0 : 0.0;
  // nearbyint rounds in the default mode, to nearest with ties to even; the integer keeps a
  // saving that rounds to zero from the negative side from showing as "-0".
  return std::to_string(static_cast<long long>(std::nearbyint(saving)));
}

const char* outcome_word(psp::PutOutcome o) {
  switch (o) {
    case psp::PutOutcome::copied:
      return "copied";
    case psp::PutOutcome::compressed:
      return "compressed";
    case psp::PutOutcome::skipped:
      return "skipped";
  }
  return "";
}

}  // namespace

json::object game_outcome(const psp::PutResult& put) {
  return json::object{{"name", put.target.filename().string()},
                      {"outcome", outcome_word(put.outcome)},
                      {"verified", put.verified}};
}

json::value run_transfer(Job& job, const fs::path& card, const std::vector<std::string>& paths,
                         const TransferOptions& opts) {
  // Every size first, so that a missing game fails the job before anything is written.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(paths.size());
  std::uint64_t grand_total = 0;
  for (const auto& p : paths) {
    sizes.push_back(size_of(p));
    grand_total += sizes.back();
  }
  job.update([&](JobFields& f) {
    f.grand_total = grand_total;
    f.files_total = paths.size();
  });

  const fs::path iso_dir = card / "ISO";
  platform::make_dirs(iso_dir);

  const std::stop_token stop = job.stop_token();
  std::uint64_t base = 0;
  json::array on_card;  // the games finished so far: what a cancel leaves
  json::array outcomes;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    platform::throw_if_stopped(stop);
    const fs::path game = paths[i];
    const std::uint64_t size = sizes[i];
    job.update([&](JobFields& f) {
      f.current_name = game.filename().string();
      f.current_pct = 0.0;
    });

    // Whether the compressor is there is asked again for every ISO: a maxcso removed while
    // the job runs turns the remaining games into plain copies instead of failures.
    psp::PutResult put = psp::put_game(
        game, size, iso_dir,
        {.compress = opts.compress ? psp::Compression::when_available : psp::Compression::none,
         .compressor = opts.compressor,
         .verify = opts.verify,
         .skip_existing = opts.skip_existing,
         .progress =
             [&](const psp::GameProgress& p) {
               show_item_progress(job, base, p.pct, p.done, p.estimated);
             },
         .verifying = [&] { job.update([](JobFields& f) { f.phase = VERIFYING_PHASE; }); },
         .base_done = base,
         .grand_total = grand_total,
         .stop = stop});
    if (put.verified) job.update([](JobFields& f) { f.phase.clear(); });
    const std::string target_name = put.target.filename().string();
    outcomes.push_back(game_outcome(put));
    switch (put.outcome) {
      case psp::PutOutcome::skipped:
        log(job, "skip (exists): " + target_name);
        break;
      case psp::PutOutcome::compressed:
        log(job, std::string(psp::compressor::label(opts.compressor)) + " " + target_name + "  (-" +
                     saving_text(*put.compression) + "% space)");
        break;
      case psp::PutOutcome::copied:
        log(job, "copied " + target_name);
        break;
    }
    base += size;
    on_card.emplace_back(target_name);
    job.update([&](JobFields& f) {
      f.overall_done = base;
      f.files_done += 1;
    });
    job.keep(json::object{{"files", on_card.size()}, {"on_card", on_card}});
  }

  std::uint64_t files_done = 0;
  job.update([&](JobFields& f) {
    f.current_name.clear();
    f.current_pct = 100.0;
    f.overall_done = grand_total;
    files_done = f.files_done;
  });
  json::object result;
  result["files"] = files_done;
  result["outcomes"] = std::move(outcomes);
  return result;
}

namespace {

Answer post_transfer(const Request& req) {
  const json::object cfg = psp::config::load();
  const json::value* card = member(req, "card");
  const json::value* paths = member(req, "paths");
  if (!truthy(card)) return json_error("no card selected", 400);
  if (!truthy(paths)) return json_error("no games selected", 400);

  // A key that is present decides, even when it is null; otherwise the setting does.
  auto option = [&](std::string_view key, std::string_view setting) {
    if (const json::value* v = member(req, key)) return truthy(*v);
    return truthy(cfg.if_contains(setting));
  };
  TransferOptions opts{
      .compress = option("compress", "compress_to_cso"),
      .verify = option("verify", "verify_after_copy"),
      .skip_existing = option("skip_existing", "skip_existing"),
      .compressor = psp::compressor::from_settings(cfg),
  };
  if (opts.compress && !psp::compressor::available(opts.compressor)) {
    return json_error(psp::compressor::refusal(opts.compressor), 400);
  }

  if (!card->is_string()) return json_error("card must be a path", 400);
  if (auto refused = refuse_card_with_nul(card->get_string())) return *refused;
  if (!paths->is_array()) return json_error("paths must be a list of paths", 400);
  std::vector<std::string> games;
  for (const auto& p : paths->get_array()) {
    if (!p.is_string()) return json_error("paths must be a list of paths", 400);
    games.emplace_back(p.get_string());
  }

  if (psp::writers::being_checked(std::string(card->get_string()))) {
    return json_error("This card is being checked", 409);
  }

  auto job = new_job("transfer");
  start(job, [card_path = fs::path(std::string(card->get_string())), games = std::move(games),
              opts](Job& j) { return run_transfer(j, card_path, games, opts); });
  return job_started(*job);
}

}  // namespace

void add_transfer_routes(RouteTable& table) {
  table.post.emplace_back("/api/transfer", post_transfer);
}

}  // namespace tess::server
