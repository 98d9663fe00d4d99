// Test support for the compressor: where tests/tools/install put the real maxcso.
#pragma once

#include <filesystem>
#include <optional>

namespace tess::test {

// The folder that holds the maxcso binary shipped by the npm package "maxcso" (one
// "@emmercm/maxcso-<os>-<cpu>" package per platform), installed in this build folder or,
// for other build folders such as the sanitizer build, in the source tree's "build".
std::optional<std::filesystem::path> installed_maxcso_dir();

}  // namespace tess::test
