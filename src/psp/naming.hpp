// The naming rules of game files, shared by the library, ingest and the card view: which
// names are game files, the safe file-name part (`sanitize`), the conventional name
// "{title} [{gid}]{ext}" (`suggest_name`), the game id found in a file name, and the title
// and id of one game file with the file-name fallback (`game_info`).
//
// Pure functions apart from `game_info`, which opens the image; no state; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "psp/iso9660.hpp"

namespace tess::psp::naming {

using namespace std::string_view_literals;

// Extensions of game files, compared lower-cased.
inline constexpr std::string_view GAME_EXTS[] = {".cso", ".iso", ".zso"};

namespace detail {

// Characters that may not stand in a file name made here (control characters included).
inline constexpr std::u32string_view ILLEGAL =
    U"<>:\"/\\|?*"
    U"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    U"\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"sv;

// A game id standing as a whole word in a file name: four upper-case ASCII letters and five
// Unicode decimal digits, with no Unicode word character (letter, digit, "_") on either
// side. Compiled with PCRE2 UTF and UCP.
inline constexpr std::string_view GAMEID_IN_NAME = R"((?<!\w)[A-Z]{4}\d{5}(?!\w))";

}  // namespace detail

// {title, game_id}, each a string or null.
using GameInfo = iso9660::GameInfo;

// The extension of a file name: from its last "." on, where dots at the very start of the
// name do not count ('.iso' has none; 'Game.iso.' has "."). Empty when there is none.
std::string extension(std::string_view name);
// The name without its extension.
std::string stem(std::string_view name);
// Whether the extension, lower-cased, is one of GAME_EXTS.
bool is_game_ext(std::string_view ext);

// The first game id in `text` by detail::GAMEID_IN_NAME; nullopt when there is none.
std::optional<std::string> find_game_id(std::string_view text);

// A safe file-name part, never empty: illegal characters deleted, white space trimmed,
// trailing dots deleted, white-space runs collapsed to one space; "Untitled" if nothing is
// left.
std::string sanitize(std::string_view text);

// The conventional file name for a game: "{title} [{gid}]{ext}", or "{title}{ext}" without
// an id. `ext` gets a leading "." when it has none; its letter case stays.
std::string suggest_name(const GameInfo& info, std::string_view ext);

// Completes game info read from inside an image (or nothing) with what the file name
// `name` tells: the game id found in its stem when there is none, and its stem without
// bracketed groups, sanitized, as the title when there is none. The title is never empty.
GameInfo complete_from_name(GameInfo info, std::string_view name);

// The title and game id of one game file: from inside ".iso" and ".cso" images, and ".zso"
// images where the build reads them (psp/lz4_block.hpp), then from the file name. The title is
// never empty. Never throws.
GameInfo game_info(const std::filesystem::path& file);

}  // namespace tess::psp::naming
