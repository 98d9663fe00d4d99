#include "psp/structure.hpp"

#include <filesystem>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace tess::psp::structure {

namespace fs = std::filesystem;

namespace {

// Creates `card / entry` one component at a time. std::filesystem::create_directories is
// not used: it reports a file standing in the way as "Not a directory", which reads as a
// missing path, where the honest cause is that the name is taken ("File exists").
void make_folder(const fs::path& card, std::string_view entry) {
  fs::path path = card;
  for (const auto& part : fs::path(entry)) {
    path /= part;
    std::error_code ec;
    platform::make_folder(path, ec);
    if (!ec) continue;
    // Made by someone else since the test, or an existing parent such as "PSP".
    if (ec == std::errc::file_exists && platform::is_dir(path)) continue;
    platform::throw_os_error(ec, path.string());
  }
}

}  // namespace

LayoutResult ensure_structure(const std::string& card_path) {
  if (!platform::is_dir(card_path)) {
    throw NotFound("Card path not found: " + platform::short_path(card_path));
  }
  LayoutResult result;
  const fs::path card(card_path);
  for (std::string_view entry : PSP_DIRS) {
    if (platform::is_dir(card / entry)) {
      result.existed.emplace_back(entry);
    } else {
      make_folder(card, entry);
      result.created.emplace_back(entry);
    }
  }
  return result;
}

}  // namespace tess::psp::structure
