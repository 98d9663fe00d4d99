// Game saves as the console writes them, for the tests of the save store: a save folder with
// a PARAM.SFO of the save kind (CATEGORY "MS", TITLE, SAVEDATA_TITLE, SAVEDATA_DETAIL), an
// ICON0.PNG and data files, and a digest of a folder's whole content to show that something
// stayed as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "psp/transfer.hpp"
#include "support/iso_builder.hpp"
#include "support/test_server.hpp"

namespace tess::test {

// The PARAM.SFO of a save.
inline std::string save_sfo(const std::string& title, const std::string& save_title,
                            const std::string& detail) {
  return build_sfo({{"CATEGORY", psp::sfo::FMT_UTF8, std::string("MS") + '\0'},
                    {"PARENTAL_LEVEL", psp::sfo::FMT_INT32, std::string("\1\0\0\0", 4)},
                    {"SAVEDATA_DETAIL", psp::sfo::FMT_UTF8, detail + '\0'},
                    {"SAVEDATA_DIRECTORY", psp::sfo::FMT_UTF8, "SAVE" + std::string(1, '\0')},
                    {"SAVEDATA_TITLE", psp::sfo::FMT_UTF8, save_title + '\0'},
                    {"TITLE", psp::sfo::FMT_UTF8, title + '\0'}});
}

// The bytes that stand for an icon: the PNG signature and a body that tells icons apart.
inline std::string icon_bytes(const std::string& tag) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + "icon of " + tag;
}

struct SaveSpec {
  std::string title = "Ridge Racer";
  std::string save_title = "Career";
  std::string detail = "Lap 1";
  std::string data = "progress 1";  // DATA.BIN
  std::size_t extra = 0;            // bytes of a second data file, SYSDATA.BIN, when not 0
  bool icon = true;
};

// Writes a save into `dir` (created) and returns `dir`.
inline std::filesystem::path make_save(const std::filesystem::path& dir, const SaveSpec& s = {}) {
  write_file(dir / "PARAM.SFO", save_sfo(s.title, s.save_title, s.detail));
  if (s.icon) write_file(dir / "ICON0.PNG", icon_bytes(s.title));
  write_file(dir / "DATA.BIN", s.data);
  if (s.extra) write_file(dir / "SYSDATA.BIN", std::string(s.extra, 's'));
  return dir;
}

// Every file below `dir` by its relative path, with the SHA-256 of its content, one per line
// in path order; empty for a folder that is missing or holds no file.
inline std::string content_digest(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) {
      files[it->path().lexically_relative(dir).generic_string()] =
          psp::transfer::sha256(it->path());
    }
  }
  std::string out;
  for (const auto& [rel, sha] : files) out += rel + " " + sha + "\n";
  return out;
}

}  // namespace tess::test
