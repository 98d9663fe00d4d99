// The game transfer job (kind "transfer"): the chosen game images into a card's ISO folder,
// each put there by put_game.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "psp/put_game.hpp"
#include "server/jobs.hpp"

namespace tess::server {

// Fixed when the job is created; settings changed while it runs do not reach it.
struct TransferOptions {
  bool compress = false;
  bool verify = false;
  bool skip_existing = false;
  psp::compressor::Choice compressor;  // from the settings when the job is created
};

// The phase of a job that puts games on a card while a verified copy is read back; the
// phase the job had returns once the copy is in place.
inline constexpr const char* VERIFYING_PHASE = "Verifying";

// What became of one game put on a card, for a job's result: {"name": <the target's file
// name>, "outcome": "copied", "compressed" or "skipped", "verified": <read back and matched>}.
boost::json::object game_outcome(const psp::PutResult& put);

// The runner, for start: reads every game's size first (a missing game fails before
// anything is written), then puts the games on the card in order and returns
// {"files": <games done>, "outcomes": [<game_outcome of each game, in order>]}. When
// cancelled, the games finished before stay on the card and the result names them
// ({"files": n, "on_card": [target names]}).
boost::json::value run_transfer(Job& job, const std::filesystem::path& card,
                                const std::vector<std::string>& paths, const TransferOptions& opts);

}  // namespace tess::server
