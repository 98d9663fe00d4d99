// PS1 conversion through the user's converter program (a popstation-style tool): finds the
// convertible images in a folder, works out each game's id, and runs the converter once per
// image to write PSP/GAME/<game id>/EBOOT.PBP on a card.
//
// The converter is started from an argument list built from the template in "pops_args"
// (never through a shell); the settings are read afresh on every call, so a change made
// while a batch runs applies to the next image. Stateless; any thread.
#pragma once

#include <array>
#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tess::psp::pops {

// Extensions of convertible images, compared in lower case.
inline constexpr std::array<std::string_view, 5> PS1_EXTS = {".bin", ".cue", ".img", ".iso",
                                                             ".pbp"};

// The argument template used when "pops_args" is empty.
inline constexpr std::string_view DEFAULT_ARGS = R"({bin} "{input}" "{output}")";

// How long one converter run may take before it is killed.
inline constexpr std::chrono::milliseconds CONVERT_TIMEOUT = std::chrono::seconds(1800);

// Whether the setting "pops_bin" is a non-empty string naming an existing entry
// (following links). Reads the settings afresh.
bool available();

// The game id for the image at `path`, the `position`-th of its batch: the first whole word
// of its file name (without the last extension) made of [SP][CL][UEP][SP] and five digits,
// letters in either case, upper-cased; otherwise "POPS" and the position as five or more
// digits ("POPS00000").
std::string guess_id(std::string_view path, std::size_t position);

// A path with repeated "/" collapsed and "." components and a trailing "/" removed; ".."
// stays. "" and "." give ".".
std::string normal_path(std::string_view path);

// The final component of `path` in normal form; "" for "/" and ".".
std::string file_name(std::string_view path);

// One convertible image of a folder.
struct Ps1Item {
  std::string path;  // the folder joined with the name, in normal form
  std::string name;
  std::uint64_t size = 0;  // following links
  // For a cue sheet, the size of the disc it describes: the sum of the files its FILE lines
  // name (relative to its folder) when every one of them is there; otherwise, and for other
  // images, none (null).
  std::optional<std::uint64_t> disc_size;
};
BOOST_DESCRIBE_STRUCT(Ps1Item, (), (path, name, size, disc_size))

// The convertible images directly inside `src`, ordered by lower-cased name (ties keep the
// folder's order). A ".bin" whose name without extension equals, letter case included, that
// of a ".cue" is left out: the cue sheet stands for it. Entries are not tested for being
// files. Throws NotFound "Folder not found: {src}" when `src` is not a folder (the empty
// path included); Error when the folder cannot be read.
std::vector<Ps1Item> list_ps1(const std::string& src);

// The outcome of one converter run.
struct ConvertResult {
  std::string input;  // the image's file name
  std::string gameid;
  std::string output;  // the EBOOT.PBP path on the card
  bool ok = false;     // exit status 0 and the output file exists afterwards
  std::string log;     // the converter's standard error, else its output; trimmed, last 400
                       // characters
};
BOOST_DESCRIBE_STRUCT(ConvertResult, (), (input, gameid, output, ok, log))

// Converts the image at `path` (the `position`-th of its batch) onto the card at `card`,
// with `title` for "{title}" when it is set and not empty. Creates the game's folder, runs
// the converter and waits for it. A converter that fails or writes nothing is a result with
// ok false, and so is an image path holding a NUL (the log says the file is missing) or a
// game whose folder another job is writing (the log says "{game id} is being written by
// another job"; psp/writers.hpp). It throws Error when no converter is set ("No popstation
// binary set — add it in Settings."), when the folder cannot be created, the template cannot
// be split or filled, the converter cannot be started, runs past `timeout` (it is killed
// first), or prints output that is not UTF-8 text. A stop asked for through `stop` ends the
// converter (SIGTERM to its process group, then SIGKILL) and throws Cancelled; an output file
// that was not there before the run is removed then. Whenever the game is not converted (a
// result with ok false, a failure or a stop), the game's folder is removed again when this
// run made it and it is left empty.
ConvertResult convert_one(const std::string& path, const std::string& card, std::size_t position,
                          const std::optional<std::string>& title,
                          std::chrono::milliseconds timeout = CONVERT_TIMEOUT,
                          std::stop_token stop = {});

}  // namespace tess::psp::pops
