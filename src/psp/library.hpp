// The game library: one folder of PSP disc images (.iso, .cso, .zso) side by side.
//
// Lists the folder's game files with their title and game id, read from inside ISO and CSO
// images where that works and from the file name where it does not; keeps what it learned
// in the cache file ".tessarine-cache.json" inside the folder so that the next listing opens
// only the images whose size or modification time changed. Also names games by the
// convention "{title} [{gid}]{ext}": renames within the library (organize) and plans moves
// of fresh dumps into it (ingest; the moves themselves run in the ingest job).
//
// Stateless apart from the cache file; any thread. Nothing on disk is locked: two scans of
// one folder may run at once and the last one to write the cache wins. Failures are
// tess::NotFound for missing paths and tess::Error otherwise.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "psp/iso9660.hpp"

namespace tess::psp::library {

using namespace std::string_view_literals;

// Extensions of game files, compared lower-cased.
inline constexpr std::string_view GAME_EXTS[] = {".cso", ".iso", ".zso"};

inline constexpr std::string_view _CACHE_NAME = ".tessarine-cache.json";

namespace detail {

// Characters that may not stand in a file name made here (control characters included).
inline constexpr std::u32string_view _ILLEGAL =
    U"<>:\"/\\|?*"
    U"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    U"\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"sv;

// A game id standing as a whole word in a file name: four upper-case ASCII letters and five
// Unicode decimal digits, with no Unicode word character (letter, digit, "_") on either
// side. Compiled with PCRE2 UTF and UCP.
inline constexpr std::string_view _GAMEID_IN_NAME = R"((?<!\w)[A-Z]{4}\d{5}(?!\w))";

}  // namespace detail

// {title, game_id}, each a string or null.
using GameInfo = iso9660::GameInfo;

// One game file of a listing.
struct LibraryEntry {
  std::string name;
  std::string path;  // the folder joined with the name by one "/"
  std::uint64_t size = 0;
  std::string ext;    // lower-cased, without the dot: "iso", "cso" or "zso"
  std::string title;  // never empty when worked out here; a cache hit gives the stored value
  std::optional<std::string> game_id;
};
BOOST_DESCRIBE_STRUCT(LibraryEntry, (), (name, path, size, ext, title, game_id))

// One proposed rename within the library.
struct OrganizeItem {
  std::string path;
  std::string current;
  std::string proposed;  // a file name only, never a path
};
BOOST_DESCRIBE_STRUCT(OrganizeItem, (), (path, current, proposed))

struct Renamed {
  std::string from;
  std::string to;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (from, to))

struct Skipped {
  std::string name;
  std::string reason;  // "source missing" or "target exists"
};
BOOST_DESCRIBE_STRUCT(Skipped, (), (name, reason))

struct OrganizeResult {
  std::vector<Renamed> renamed;
  std::vector<Skipped> skipped;
};
BOOST_DESCRIBE_STRUCT(OrganizeResult, (), (renamed, skipped))

// One proposed move of a fresh dump into the library.
struct IngestItem {
  std::string path;
  std::string current;
  std::string proposed;
  std::string target;  // the library folder joined with `proposed`
  std::string title;
  std::optional<std::string> game_id;
  std::uint64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(IngestItem, (), (path, current, proposed, target, title, game_id, size))

// The extension of a file name: from its last "." on, where dots at the very start of the
// name do not count ('.iso' has none; 'Game.iso.' has "."). Empty when there is none.
std::string extension(std::string_view name);
// The name without its extension.
std::string stem(std::string_view name);
// Whether the extension, lower-cased, is one of GAME_EXTS.
bool is_game_ext(std::string_view ext);

// The first game id in `text` by detail::_GAMEID_IN_NAME; nullopt when there is none.
std::optional<std::string> find_game_id(std::string_view text);

// A safe file-name part, never empty: illegal characters deleted, white space trimmed,
// trailing dots deleted, white-space runs collapsed to one space; "Untitled" if nothing is
// left.
std::string sanitize(std::string_view text);

// The title and game id of one game file: from inside ".iso" and ".cso" images (a ".zso" is
// never opened), then from the file name. The title is never empty. Never throws.
GameInfo game_info(const std::filesystem::path& file);

// The game files of `directory` in listing order (names lower-cased, by code point), using
// and rewriting the folder's cache file. Throws NotFound("Library folder not found: {dir}")
// when the path is not a folder, and the platform's failure when a listed file's status
// cannot be read.
std::vector<LibraryEntry> scan_library(const std::string& directory);

// The conventional file name for a game: "{title} [{gid}]{ext}", or "{title}{ext}" without
// an id. `ext` gets a leading "." when it has none; its letter case stays.
std::string suggest_name(const GameInfo& info, std::string_view ext);

// Renames that would bring the library's files to the convention (files already named so
// are left out). Throws as scan_library.
std::vector<OrganizeItem> plan_organize(const std::string& directory);

// Applies plan items as the client sent them back (only "path" and "proposed" are used),
// each a rename within the file's own folder that never overwrites a file. An unusable
// item, or a rename that fails, throws; the renames before it stay.
OrganizeResult apply_organize(const boost::json::array& plan);

// Every game file of `src_dir` (not below it) with its conventional name and its place in
// `library_dir`, which is created. Throws NotFound("Source folder not found: {src_dir}").
std::vector<IngestItem> plan_ingest(const std::string& src_dir, const std::string& library_dir);

// Moves a file: a rename when both paths are on one volume, otherwise a copy (data,
// permission bits, times) that is flushed to stable storage before the source is deleted,
// so that a power loss leaves the game in one place or both, never in neither. A copy that
// fails leaves the source in place and no partial target. Throws NotFound for a missing
// source, Error otherwise, and Cancelled when `stop` is asked for during such a copy (the
// source in place, no target).
void move_file(const std::filesystem::path& src, const std::filesystem::path& dst,
               std::stop_token stop = {});

}  // namespace tess::psp::library
