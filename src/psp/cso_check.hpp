// Whether the console's firmware can read a CSO or ZSO image as it is, and the re-compression
// that makes it so. The firmware that the model reference names for every model (its custom
// firmware) reads blocks of 2048 bytes only and works out block positions in 32 bits; and
// no reader can follow an index that points past the end of its file. The check reads the
// header and the index, never the blocks.
//
// `check_image` is stateless and runs on any thread. `recompress` is a long operation: it runs
// on the calling thread, reports through the work port and stops at its safe points.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "psp/work.hpp"

namespace tess::psp::cso {

// The reasons a console may fail to read an image, for people: one sentence each, in the
// order block size, index shift, size. Empty when the image is fine for every firmware, and
// for an image that is no CSO or ZSO at all, or cannot be opened (other checks report
// those).
std::vector<std::string> firmware_problems(const std::filesystem::path& image);

// The problems of firmware_problems joined into one text, or nothing.
std::optional<std::string> firmware_problem(const std::filesystem::path& image);

// Writes each image again with the built-in writer in the console's form (2048-byte blocks,
// the smallest index shift, the same format as before), in place: the new image replaces the
// old one only once it is whole. Plans the sum of the images' plain sizes and one item per
// image; logs "re-compressed {name}: {old size} -> {new size} bytes" for each; keeps
// {"images": [names done]} as it goes. Returns {"images": n, "before": bytes, "after": bytes}.
// Throws what the reader and the writer throw; the images done before stay done, the one
// being written is left as it was.
boost::json::value recompress(const std::vector<std::filesystem::path>& images, Work& work);

}  // namespace tess::psp::cso
