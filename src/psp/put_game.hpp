// One game image onto a card's ISO folder: copied unchanged (optionally verified) or
// compressed from ISO to CSO (or ZSO) by the chosen compressor, or left alone when it is
// already there. The game transfer job and the recipe build's games phase both put their
// games on the card through put_game, and differ only in the options they pass.
// Runs on the calling thread and calls the progress callback there. No shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "psp/compressor.hpp"
#include "psp/cso.hpp"

namespace tess::psp {

enum class Compression {
  none,            // every game is copied
  when_available,  // ISO images are compressed while the compressor is available, asked
                   // for each game (maxcso may go); copied when it is not
  iso,             // ISO images are compressed; a missing maxcso is a failure
};

// The progress of one game: the percentage of the current copy or compression, and the bytes
// of the game's source that count as done (for a compression, the game's size times the
// percentage, a fraction).
struct GameProgress {
  double pct = 0.0;
  double done = 0.0;
  bool estimated = false;  // `done` estimated from a percentage (compression)
};

struct PutOptions {
  Compression compress = Compression::none;
  compressor::Choice compressor;  // which compressor, when a game is compressed
  bool verify = false;            // copies are verified by SHA-256
  bool skip_existing = false;     // a game already on the card is left alone: a CSO target when
                                  // anything is at it, a copy when a file of the same size is
  std::function<void(const GameProgress&)> progress;  // may be empty
  std::function<void()> verifying;  // may be empty; called when a verified copy is read back
  std::uint64_t base_done = 0;      // passed through to the copy engine's callback
  std::uint64_t grand_total = 0;    // likewise
  std::stop_token stop;
};

enum class PutOutcome { copied, compressed, skipped };

struct PutResult {
  PutOutcome outcome = PutOutcome::copied;
  std::filesystem::path target;
  std::optional<cso::CompressResult> compression;  // for a compressed game
  bool verified = false;  // a copy that was read back and matched its source
};

// Puts `game` (of `size` bytes, read by the caller) into `iso_dir`: its target is the game's
// file name there, or, when compressed, the name without its last extension followed by
// the compressor's extension, ".cso" or ".zso" (the name's case kept). Throws what the copy engine
// and the compressor throw, Cancelled included; the target is then as it was.
PutResult put_game(const std::filesystem::path& game, std::uint64_t size,
                   const std::filesystem::path& iso_dir, const PutOptions& options);

}  // namespace tess::psp
