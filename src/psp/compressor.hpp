// Which compressor turns ISO images into compressed ones on the way to a card, as the
// settings choose it, and one call that runs it: the built-in writer (cso_write.hpp), with
// the profile and format the settings name, or the outside tool maxcso (cso.hpp), which then
// behaves exactly as it always has (its command line, progress, messages and failures).
// Stateless; any thread. `compress` runs on the calling thread and calls back there.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "psp/cso.hpp"
#include "psp/cso_write.hpp"

namespace tess::psp::compressor {

// The values of the setting "compressor".
inline constexpr std::string_view BUILT_IN = "built-in";
inline constexpr std::string_view MAXCSO = "maxcso";
// The block size of the profile "emulator": emulators read any power of two, and blocks of
// this size pack a few percent smaller than the console's.
inline constexpr std::uint32_t EMULATOR_BLOCK = 16384;

struct Choice {
  bool maxcso = false;  // the outside tool, with its own defaults; the rest is then unused
  cso::Format format = cso::Format::cso;
  std::uint32_t block = cso::CONSOLE_BLOCK;
};

// The choice the settings make: "compressor" ("maxcso" for the tool, anything else the
// built-in writer), "compress_profile" ("emulator" for EMULATOR_BLOCK, anything else the
// console's 2048 bytes) and "compress_format" ("zso", anything else "cso").
Choice from_settings(const boost::json::object& cfg);

// Whether compression can run now: maxcso is found on PATH (asked afresh), or the built-in
// writer can write the format (a ZSO needs a build with LZ4).
bool available(const Choice& choice);

// A route's refusal of compression when it is not available: maxcso's "maxcso not installed.
// Run: …", or "this build cannot read or write ZSO images (no LZ4)".
std::string refusal(const Choice& choice);

// The extension of what the choice writes: ".zso" for the built-in ZSO, else ".cso".
std::string_view extension(const Choice& choice);

// The word a log line names the result by: "ZSO" or "CSO".
std::string_view label(const Choice& choice);

// Progress of one image: its percentage, the bytes of the ISO that count as done, and whether
// those are estimated from a percentage (maxcso's output) rather than counted.
using Progress = std::function<void(double pct, double done, bool estimated)>;

// Compresses `iso` (of `size` bytes, read by the caller) into `target` with the chosen
// compressor. Throws what that compressor throws (Cancelled included); the target is then
// as it was.
cso::CompressResult compress(const std::filesystem::path& iso, const std::filesystem::path& target,
                             std::uint64_t size, const Choice& choice, const Progress& progress,
                             std::stop_token stop);

}  // namespace tess::psp::compressor
