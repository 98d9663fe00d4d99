// Reading a game's title, id and icon from inside an ISO 9660 image (plain, or CSO through
// CsoReader) without unpacking it. Best-effort: what cannot be found is null.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tess::psp::iso9660 {

struct GameInfo {
  std::optional<std::string> title;
  std::optional<std::string> game_id;
};

// The game info of an image; each member null when it cannot be found. Never throws.
GameInfo read_game_info(const std::filesystem::path& image_path);

// The bytes of PSP_GAME/ICON0.PNG; nullopt when the image cannot be opened or has none.
// Failures while reading pass on.
std::optional<std::string> extract_icon(const std::filesystem::path& image_path);

}  // namespace tess::psp::iso9660
