/*
 * Searches two tool roots in turn, this build folder first, and returns the folder holding the
 * first regular file found as "dist/maxcso" under an entry whose name starts with "maxcso-";
 * nullopt when none matches.
 */
#include "support/cso_tool.hpp"

namespace tess::test {

namespace fs = std::filesystem;

std::optional<fs::path> installed_maxcso_dir() {
  const fs::path roots[] = {fs::path(TESS_BUILD_DIR) / "tools",
                            fs::path(TESS_SOURCE_DIR) / "build" / "tools"};
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path scope = root / "node_modules" / "@emmercm";
    // The error_code overloads make a missing scope folder end the loop quietly, so the next root
    // is tried instead of throwing.
    for (auto it = fs::directory_iterator(scope, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      // rfind at position 0 is a prefix test.
      if (it->path().filename().string().rfind("maxcso-", 0) != 0) continue;
      fs::path bin = it->path() / "dist" / "maxcso";
      if (fs::is_regular_file(bin, ec)) return bin.parent_path();
    }
  }
  return std::nullopt;
}

}  // namespace tess::test
