// Every file, folder and link below a folder with its content (or link target), to show that
// a refused or failed operation left everything as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/test_server.hpp"

namespace tess::test {

inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (it->is_symlink()) {
      out[p.string()] = "-> " + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      out[p.string()] = read_file(p);
    } else {
      out[p.string()] = "<dir>";
    }
  }
  return out;
}

}  // namespace tess::test
