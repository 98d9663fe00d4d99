// The recipe build job: one saved recipe run on a card as one job of kind "recipe", in three
// phases (folder layout, firmware, games) under one set of progress counters.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "server/jobs.hpp"

namespace tess::server {

// The runner, for start: works on `recipe` as it was read when the job was started, reads
// the settings at the start and again before every copied game, and returns
// {"games": n, "cfw_files": m, "outcomes": [...], "warnings": [...]}: `outcomes` tells of
// each game put on the card (game_outcome, runner_transfer.hpp), and `warnings` what the
// build left out and why, one sentence each ("CFW folder not found: {path}", "CFW folder
// holds no files: {path}", "{n} game(s) missing: {names}"), empty when nothing was. Throws the
// failures of the copy engine, the compressor and the card layout (NotFound "Card path not found:
// {card_path}" for a missing card); the job frame records them.
// The firmware phase leaves out whatever the firmware folder holds under PSP/SAVEDATA: the
// card's saves stay as they are.
boost::json::value run_recipe(Job& job, const std::string& card_path,
                              const boost::json::object& recipe);

}  // namespace tess::server
