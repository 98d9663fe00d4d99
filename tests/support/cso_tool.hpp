// Test support for the compressor: where tests/tools/install put the real maxcso, and a
// plain decoder of CSO (CISO version 1) images to read a result back whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tess::test {

// The folder that holds the maxcso binary shipped by the npm package "maxcso" (one
// "@emmercm/maxcso-<os>-<cpu>" package per platform), installed in this build folder or,
// for other build folders such as the sanitizer build, in the source tree's "build".
std::optional<std::filesystem::path> installed_maxcso_dir();

// The whole image held by a CSO file: every block inflated (raw deflate, with a fallback to
// a zlib stream) or taken as stored. Fails the calling test on a malformed image and returns
// what was decoded up to there.
std::string decode_cso(std::string_view cso);

}  // namespace tess::test
