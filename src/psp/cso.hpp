// ISO-to-CSO compression through the outside tool `maxcso`, found on the search path.
// Any thread; `compress` calls its callback on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tess::psp::cso {

// The first executable "maxcso" along PATH, looked up afresh on every call.
std::optional<std::string> maxcso_path();

// Whether maxcso_path finds the tool.
bool available();

using PercentProgress = std::function<void(double pct)>;

struct CompressResult {
  std::string iso;
  std::string cso;
  std::uint64_t in_size = 0;
  std::uint64_t out_size = 0;
  std::int64_t saved = 0;
  double ratio = 0.0;
};

// Compresses `iso_path` to `cso_path`, calling `progress_cb` with each percentage the tool
// prints and 100 at the end. Throws Error with the system's messages on failure.
CompressResult compress(const std::filesystem::path& iso_path,
                        const std::filesystem::path& cso_path,
                        const PercentProgress& progress_cb);

}  // namespace tess::psp::cso
