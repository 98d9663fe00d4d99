// ISO-to-CSO compression through the outside tool `maxcso`, found on the search path.
// Any thread; `compress` calls its callback on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace tess::psp::cso {

// The first executable "maxcso" along PATH, looked up afresh on every call.
std::optional<std::string> maxcso_path();

// The refusal of a request that needs the tool when it is missing: "maxcso not installed.
// Run: {how to install it here}" ("brew install maxcso" on macOS).
std::string not_installed_refusal();

// Whether maxcso_path finds the tool.
bool available();

using PercentProgress = std::function<void(double pct)>;

struct CompressResult {
  std::string cso;
  std::uint64_t in_size = 0;   // the ISO's size, read after the tool ended
  std::uint64_t out_size = 0;  // the CSO's size, or 0 when there is no file at the CSO path
  std::int64_t saved = 0;      // in_size - out_size; negative when the CSO is larger
  double ratio = 0.0;          // out_size / in_size, or 0 for an empty ISO
};

// Runs `maxcso <iso> -o <cso>.tstmp` with its output on a pseudo-terminal (the tool prints
// progress only to a terminal) and calls `progress_cb` once for every output line that
// holds a percentage, with the leftmost one, in the order printed; status updates that the
// tool separates by ANSI control sequences count as lines of their own. After exit status 0
// the temporary file is renamed onto `cso_path` (when the tool wrote one) and `progress_cb`
// gets 100 last.
//
// Throws Error("maxcso is not installed. Install it with: {how to install it here}") before
// anything else when the tool is not found; Error("maxcso failed on {iso name} (exit
// {status})") for a non-zero status (-N for signal N); the platform's failure when the tool
// cannot be started or the result cannot be put in place. On every failure the temporary
// file is deleted and `cso_path` is left as it was, so a CSO under its own name is always
// one that the tool finished. Another job writing `cso_path` at the same time fails this
// one with Error("{cso name} is being written by another job") before the tool starts. A stop
// asked for through `stop` ends the tool (SIGTERM, then SIGKILL) and throws Cancelled, leaving
// no temporary file either.
//
// The tool's file is flushed to stable storage before it takes the target's name, and the
// folder after, so that a power cut never leaves part of a CSO under the real name.
CompressResult compress(const std::filesystem::path& iso_path,
                        const std::filesystem::path& cso_path, const PercentProgress& progress_cb,
                        std::stop_token stop = {});

namespace detail {

// The outside steps of `compress`: running the tool and putting its file in place.
struct Steps {
  std::function<platform::ProcessResult(const platform::ProcessOptions&)> run =
      platform::run_process;
  std::function<void(const std::filesystem::path&)> flush_file = platform::flush_file;
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename =
      platform::rename_path;
  std::function<void(const std::filesystem::path&)> flush_folder = platform::sync_folder;
};

// `compress` through the given steps.
CompressResult compress(const Steps& steps, const std::filesystem::path& iso_path,
                        const std::filesystem::path& cso_path, const PercentProgress& progress_cb,
                        std::stop_token stop = {});

// The leftmost percentage in one line of output: one to three digits, an optional fraction,
// optional white space, "%". nullopt when the line holds none. Ill-formed UTF-8 is read with
// replacement characters.
std::optional<double> find_percent(std::string_view line);

}  // namespace detail

}  // namespace tess::psp::cso
