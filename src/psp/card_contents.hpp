// What a card holds: its games (disc images in its ISO folder and game folders with an
// EBOOT.PBP under PSP/GAME) with their titles and ids, the problems found on it without
// writing anything (macOS leftovers, temporary files of interrupted copies, the test files
// of a card check that did not finish, unreadable images, CSOs that some firmware cannot
// read (cso_check.hpp), the same game twice, a file system the console cannot read, images
// too large for FAT32), the clean-up of leftovers, and the removal of games.
//
// Reading a card costs one walk of its folders plus the header reads of each game: the
// readers and naming rules of the library are used, the library's scan and cache are not.
// All of it works through descriptors of the card's folders (platform/card_root.hpp): links
// are never followed and file systems mounted below the card never entered, so neither a
// link nor a folder swapped for one while the work goes on leads out of the card.
// Stateless; any thread. Failures are tess::NotFound for a missing card and tess::Error
// otherwise.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::psp::card_contents {

// Names that macOS leaves on every volume it touches, besides the "._" AppleDouble files.
inline constexpr std::string_view MACOS_LEFTOVERS[] = {".DS_Store", ".Spotlight-V100", ".Trashes",
                                                       ".fseventsd", ".TemporaryItems"};
inline constexpr std::string_view TEMP_SUFFIX = ".tstmp";
inline constexpr std::uint64_t FOUR_GIB = 4ull << 30;

// One game on the card.
struct CardGame {
  std::string path;        // the image file, or the game folder
  std::string name;        // the file name, or the game folder's name
  std::uint64_t size = 0;  // the file's size, or the game folder's total
  std::string kind;        // "iso", "cso", "zso" or "eboot"
  std::optional<std::string> title;
  std::optional<std::string> game_id;
  // The path's exact bytes (platform::escape_path_bytes): `path` is for display and names
  // two files alike when their names differ only in bytes that are not UTF-8.
  std::string id;
};
BOOST_DESCRIBE_STRUCT(CardGame, (), (path, name, size, kind, title, game_id, id))

// Something on the card that the console will trip over or that wastes its room.
struct CardProblem {
  std::string kind;  // "macos", "temp", "check", "unreadable", "cso" (firmware cannot read
                     // it), "duplicate", "filesystem", "too_large"
  std::string path;
  std::uint64_t size = 0;
  std::string text;  // a sentence for people
};
BOOST_DESCRIBE_STRUCT(CardProblem, (), (kind, path, size, text))

struct CardContents {
  std::string card;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> free;
  std::optional<std::string> fs;
  std::vector<CardGame> games;  // by title ignoring case (the name when there is no title)
  std::vector<CardProblem> problems;
};
BOOST_DESCRIBE_STRUCT(CardContents, (), (card, total, free, fs, games, problems))

// What the host tells of the file system that holds the card.
struct CardVolume {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> free;
  std::optional<std::string> fs;
};

// Counts of what reading a card cost.
struct ReadStats {
  std::uint64_t image_bytes = 0;  // bytes the disc readers delivered from images
  std::uint64_t pbp_bytes = 0;    // bytes read from EBOOT.PBP files
  std::uint64_t images_opened = 0;
};

struct ReadOptions {
  // The card's volume; the host's own (card_volume) when unset.
  std::function<CardVolume(const std::string& card)> volume;
  ReadStats* stats = nullptr;
};

// The capacity, free space and file-system name of the volume that holds `card`, from the
// desktop host, each none when the host cannot tell. Never throws.
CardVolume card_volume(const std::string& card);

// The card's games and problems. Throws NotFound("Card path not found: {card}") when the
// card is not a folder.
CardContents read_card(const std::string& card, const ReadOptions& options = {});

struct CleanResult {
  std::vector<std::string> removed;  // paths, in the order of the walk
  std::uint64_t freed = 0;           // bytes of the files removed
};
BOOST_DESCRIBE_STRUCT(CleanResult, (), (removed, freed))

// Removes the macOS leftovers ("._" files only when they are plain files), the temporary
// files of interrupted copies and the numbered test files of an unfinished card check with
// their folder (not while a check of this process holds the card), then flushes the card's
// file system. A temporary file whose target a running job of this process is
// writing is passed over (psp/writers.hpp). Throws NotFound for a missing card, Error when a
// removal or the flush fails (what was removed before stays removed).
CleanResult clean_card(const std::string& card);

struct RemoveResult {
  std::vector<std::string> removed;
  std::uint64_t freed = 0;
};
BOOST_DESCRIBE_STRUCT(RemoveResult, (), (removed, freed))

// Why `paths` may not be removed from `card`, or nullopt when every one of them is a game
// of the card: an image file (".iso", ".cso", ".zso") in the card's ISO folder or below
// it, or a folder holding an EBOOT.PBP right under PSP/GAME, reached without a link,
// "." or "..". The message names the first path refused.
std::optional<std::string> refusal(const std::string& card, const std::vector<std::string>& paths);

// Why `paths`, as the listing shows them (UTF-8, ill-formed bytes as U+FFFD), may not be
// taken as names: a path one of whose parts matches the shown names of two entries of its
// folder names two files, and removing by it could take the wrong one. Nullopt when each
// path names at most one file. The message names the first such path.
std::optional<std::string> ambiguity(const std::string& card,
                                     const std::vector<std::string>& paths);

// Removes the games, then flushes the card's file system. Checks first, as `refusal`, and
// removes nothing when any path is refused (Error with its message). Every game is claimed
// first (psp/writers.hpp): when a running job writes one of them or a check holds the card,
// nothing is removed and writers::Busy is thrown. Throws NotFound for a missing card, Error
// when a removal or the flush fails.
RemoveResult remove_games(const std::string& card, const std::vector<std::string>& paths);

}  // namespace tess::psp::card_contents
