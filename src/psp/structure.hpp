// The folder layout of a prepared card.
#pragma once

#include <array>
#include <boost/describe/class.hpp>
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
BOOST_DESCRIBE_STRUCT(LayoutResult, (), (created, existed))

// Creates the missing folders of PSP_DIRS on the card (parents included, the platform's
// default permissions) and reports each entry, in PSP_DIRS order, as created or existed.
// A link to a folder counts as a folder. Throws NotFound("Card path not found:
// {card_path}") when the card path is not a folder, before creating anything; throws the
// platform's error (NotFound or Error) when a folder cannot be created, leaving the folders
// of earlier entries in place. Any thread; nothing is locked.
LayoutResult ensure_structure(const std::string& card_path);

}  // namespace tess::psp::structure
