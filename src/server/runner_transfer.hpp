// The game transfer job (kind "transfer"): the chosen game images into a card's ISO folder,
// each put there by put_game.
#pragma once

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "server/jobs.hpp"

namespace tess::server {

// Fixed when the job is created; settings changed while it runs do not reach it.
struct TransferOptions {
  bool compress = false;
  bool verify = false;
  bool skip_existing = false;
};

// The runner, for _start: reads every game's size first (a missing game fails before
// anything is written), then puts the games on the card in order and returns
// {"files": <games done>}. When cancelled, the games finished before stay on the card and
// the result names them ({"files": n, "on_card": [target names]}).
boost::json::value _run_transfer(Job& job, const std::filesystem::path& card,
                                 const std::vector<std::string>& paths,
                                 const TransferOptions& opts);

}  // namespace tess::server
