#include "server/runner_recipe.hpp"

#include <boost/json.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "psp/compressor.hpp"
#include "psp/config.hpp"
#include "psp/put_game.hpp"
#include "psp/saves.hpp"
#include "psp/structure.hpp"
#include "psp/transfer.hpp"
#include "server/runner_transfer.hpp"

namespace tess::server {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

struct Game {
  fs::path path;
  std::uint64_t size = 0;
};

struct FirmwareFiles {
  std::vector<psp::transfer::ListedFile> files;  // what the merge copies
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};

// A stored value as a path; a value that is not a string names no folder.
std::optional<fs::path> as_path(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return fs::path(std::string(v->get_string()));
}

// The firmware folder: the recipe's own when it has one (even when that is no folder),
// else the setting's.
std::optional<fs::path> firmware_dir(const json::object& recipe, const json::object& cfg) {
  if (truthy(recipe.if_contains("cfw_dir"))) return as_path(recipe.if_contains("cfw_dir"));
  if (truthy(cfg.if_contains("cfw_dir"))) return as_path(cfg.if_contains("cfw_dir"));
  return std::nullopt;
}

struct RecipeGames {
  std::vector<Game> found;           // in the recipe's order, each with its size now
  std::vector<std::string> missing;  // the file names of the games that are gone
};

// The recipe's games that exist now. Missing games are left out of the build: a recipe
// outlives the files it names, and the result says which were left out.
RecipeGames existing_games(const json::object& recipe) {
  RecipeGames games;
  const json::value* paths = recipe.if_contains("game_paths");
  if (!paths || !paths->is_array()) return games;
  for (const auto& p : paths->get_array()) {
    if (!p.is_string()) continue;
    std::string path(p.get_string());
    auto st = platform::try_file_status(path);
    if (!st) {
      games.missing.push_back(fs::path(path).filename().string());
      continue;
    }
    games.found.push_back({path, st->size});
  }
  return games;
}

// What the build leaves out and why, one sentence each: a firmware folder that is named
// but is no folder or holds no file, and games that are gone.
json::array left_out(const std::optional<fs::path>& fw_dir, const FirmwareFiles& firmware,
                     const std::vector<std::string>& missing) {
  json::array warnings;
  if (fw_dir && !platform::is_dir(*fw_dir)) {
    warnings.emplace_back("CFW folder not found: " + platform::short_path(fw_dir->string()));
  } else if (fw_dir && firmware.count == 0) {
    warnings.emplace_back("CFW folder holds no files: " + platform::short_path(fw_dir->string()));
  }
  if (!missing.empty()) {
    std::string text = std::to_string(missing.size()) +
                       (missing.size() == 1 ? " game missing: " : " games missing: ");
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) text += ", ";
      text += missing[i];
    }
    warnings.emplace_back(text);
  }
  return warnings;
}

// The files of the firmware folder that the merge copies, counted so that the job's totals
// are known before the merge starts. The card's saves are its own: whatever the firmware
// folder holds under PSP/SAVEDATA is left out.
FirmwareFiles list_firmware(const fs::path& dir) {
  FirmwareFiles out;
  for (auto& f : psp::transfer::list_files(dir)) {
    if (psp::saves::in_savedata(f.rel)) continue;
    out.count++;
    out.bytes += f.size;
    out.files.push_back(std::move(f));
  }
  return out;
}

constexpr const char* GAMES_PHASE = "Transferring games";

double percent_of(std::uint64_t done, std::uint64_t size) {
  return size == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(size) * 100.0;
}

}  // namespace

json::value run_recipe(Job& job, const std::string& card_path, const json::object& recipe) {
  const json::object cfg = psp::config::load();
  const std::optional<fs::path> fw_dir = firmware_dir(recipe, cfg);
  const RecipeGames recipe_games = existing_games(recipe);
  const std::vector<Game>& games = recipe_games.found;
  const FirmwareFiles firmware = fw_dir ? list_firmware(*fw_dir) : FirmwareFiles{};
  std::uint64_t game_bytes = 0;
  for (const auto& g : games) game_bytes += g.size;
  const std::uint64_t grand_total = firmware.bytes + game_bytes;
  job.update([&](JobFields& f) {
    f.grand_total = grand_total;
    f.files_total = firmware.count + games.size();
  });

  job.update([](JobFields& f) { f.phase = "Creating PSP folders"; });
  psp::structure::ensure_structure(card_path);
  log(job, "PSP folder layout ready");

  const std::stop_token stop = job.stop_token();
  std::uint64_t base = 0;
  std::uint64_t cfw_in_place = 0;
  json::array on_card;  // the games finished so far
  json::array outcomes;
  auto keep = [&] {
    job.keep(
        json::object{{"games", on_card.size()}, {"cfw_files", cfw_in_place}, {"on_card", on_card}});
  };
  if (firmware.count > 0) {
    platform::throw_if_stopped(stop);
    job.update([](JobFields& f) { f.phase = "Provisioning firmware"; });
    psp::transfer::MergeResult merged;
    try {
      merged = psp::transfer::merge_files(
          firmware.files, card_path,
          [&](std::uint64_t done, std::uint64_t size, std::uint64_t overall, std::uint64_t) {
            job.update([&](JobFields& f) {
              f.current_pct = percent_of(done, size);
              f.overall_done = overall;
            });
          },
          stop);
    } catch (const psp::transfer::MergeStopped& e) {
      cfw_in_place = e.done.count;
      keep();
      throw;
    }
    cfw_in_place = merged.count;
    base = firmware.bytes;
    job.update([&](JobFields& f) {
      f.files_done += merged.count;
      f.overall_done = base;
    });
    log(job, "provisioned " + std::to_string(merged.count) + " CFW files");
    keep();
  }

  platform::throw_if_stopped(stop);
  job.update([](JobFields& f) { f.phase = GAMES_PHASE; });
  const fs::path iso_dir = fs::path(card_path) / "ISO";
  platform::make_dirs(iso_dir);
  // Decided once: a tool that disappears later fails the game it was needed for, and a
  // tool that appears later is not used.
  const psp::compressor::Choice compressor = psp::compressor::from_settings(psp::config::load());
  const bool compress =
      truthy(recipe.if_contains("compress")) && psp::compressor::available(compressor);

  for (const auto& game : games) {
    platform::throw_if_stopped(stop);
    job.update([&](JobFields& f) {
      f.current_name = game.path.filename().string();
      f.current_pct = 0.0;
    });
    // Read for every game, so a change made while the job runs applies to the next copy.
    const bool verify = truthy(psp::config::load().if_contains("verify_after_copy"));
    psp::PutResult put = psp::put_game(
        game.path, game.size, iso_dir,
        {.compress = compress ? psp::Compression::iso : psp::Compression::none,
         .compressor = compressor,
         .verify = verify,
         .skip_existing = false,  // every game is written again
         .progress =
             [&](const psp::GameProgress& p) {
               show_item_progress(job, base, p.pct, p.done, p.estimated);
             },
         .verifying = [&] { job.update([](JobFields& f) { f.phase = VERIFYING_PHASE; }); },
         .base_done = base,
         .grand_total = grand_total,
         .stop = stop});
    if (put.verified) job.update([](JobFields& f) { f.phase = GAMES_PHASE; });
    const std::string target_name = put.target.filename().string();
    outcomes.push_back(game_outcome(put));
    log(job, (put.outcome == psp::PutOutcome::compressed
                  ? std::string(psp::compressor::label(compressor)) + " "
                  : std::string("copied ")) +
                 target_name);
    base += game.size;
    on_card.emplace_back(target_name);
    job.update([&](JobFields& f) {
      f.overall_done = base;
      f.files_done += 1;
    });
    keep();
  }

  job.update([&](JobFields& f) {
    f.phase = "Done";
    f.current_name = "";
    f.overall_done = grand_total;
  });
  return json::object{{"games", games.size()},
                      {"cfw_files", firmware.count},
                      {"outcomes", std::move(outcomes)},
                      {"warnings", left_out(fw_dir, firmware, recipe_games.missing)}};
}

}  // namespace tess::server
