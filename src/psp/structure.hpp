// The folder layout of a prepared card.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tess::psp::structure {

inline constexpr std::array<std::string_view, 9> PSP_DIRS = {
    "ISO",        "PSP/GAME",   "PSP/GAME150", "PSP/SAVEDATA", "PSP/SYSTEM",
    "PSP/COMMON", "PSP/CHEATS", "PSP/THEME",   "SEPLUGINS"};

struct LayoutResult {
  std::vector<std::string> created;
  std::vector<std::string> existed;
};

// Creates the missing folders of PSP_DIRS on the card. Throws
// NotFound("Card path not found: {card_path}") when the card path is not a folder.
LayoutResult ensure_structure(const std::string& card_path);

}  // namespace tess::psp::structure
