// The game library: one folder of PSP disc images (.iso, .cso, .zso) side by side.
//
// Lists the folder's game files with their title and game id, read from inside ISO and CSO
// images where that works and from the file name where it does not; keeps what it learned
// in the cache file ".tessarine-cache.json" inside the folder so that the next listing opens
// only the images whose size or modification time changed. Also names games by the
// convention "{title} [{gid}]{ext}" (naming.hpp): renames within the library (organize) and
// plans moves of fresh dumps into it (ingest; the moves themselves run in the ingest job).
//
// Stateless apart from the cache file; any thread. Nothing on disk is locked: two scans of
// one folder may run at once and the last one to write the cache wins. Failures are
// tess::NotFound for missing paths and tess::Error otherwise.
#pragma once

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "psp/naming.hpp"

namespace tess::psp::library {

inline constexpr std::string_view CACHE_NAME = ".tessarine-cache.json";

// The naming rules (naming.hpp), which the library's listings and plans follow.
using naming::extension;
using naming::find_game_id;
using naming::GAME_EXTS;
using naming::game_info;
using naming::is_game_ext;
using naming::sanitize;
using naming::stem;
using naming::suggest_name;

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
  // For a CSO or ZSO, why some console firmware cannot read it (cso_check.hpp); else null.
  std::optional<std::string> cso_problem;
};
BOOST_DESCRIBE_STRUCT(LibraryEntry, (), (name, path, size, ext, title, game_id, cso_problem))

// One proposed rename within the library. `skip` and `clash` tell, before anything is
// applied, what applying the whole plan in order would do with the item: `skip` is the
// reason apply_organize would give for skipping it ("source missing", "target exists") or
// null, and `clash` the current name of an earlier item of the plan that takes the same new
// name first, or null. Apply reads neither.
struct OrganizeItem {
  std::string path;
  std::string current;
  std::string proposed;  // a file name only, never a path
  std::optional<std::string> skip;
  std::optional<std::string> clash;
};
BOOST_DESCRIBE_STRUCT(OrganizeItem, (), (path, current, proposed, skip, clash))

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

// One proposed move of a fresh dump into the library. As for OrganizeItem, `skip` ("target
// exists") and `clash` say what the ingest job would do with the item when given the whole
// plan; `same_game` names a library file whose name carries the same game id, or an earlier
// dump of the plan with that id, under another name (a second dump of one game, moved all
// the same). The job reads none of them.
struct IngestItem {
  std::string path;
  std::string current;
  std::string proposed;
  std::string target;  // the library folder joined with `proposed`
  std::string title;
  std::optional<std::string> game_id;
  std::uint64_t size = 0;
  std::optional<std::string> skip;
  std::optional<std::string> clash;
  std::optional<std::string> same_game;
};
BOOST_DESCRIBE_STRUCT(IngestItem, (),
                      (path, current, proposed, target, title, game_id, size, skip, clash,
                       same_game))

// The game files of `directory` in listing order (names lower-cased, by code point), using
// and rewriting the folder's cache file. Throws NotFound("Library folder not found: {dir}")
// when the path is not a folder, and the platform's failure when a listed file's status
// cannot be read.
std::vector<LibraryEntry> scan_library(const std::string& directory);

// How plan_organize names files: `name` may give an entry's name in place of the
// convention's (nullopt keeps the convention), as naming by a DAT does.
struct OrganizeOptions {
  std::function<std::optional<std::string>(const LibraryEntry&)> name;
};

// Renames that would bring the library's files to the convention (files already named so
// are left out). Throws as scan_library.
std::vector<OrganizeItem> plan_organize(const std::string& directory,
                                        const OrganizeOptions& options = {});

// Applies plan items as the client sent them back (only "path" and "proposed" are used),
// each a rename within the file's own folder that never overwrites a file. An unusable
// item, or a rename that fails, throws; the renames before it stay.
OrganizeResult apply_organize(const boost::json::array& plan);

// Every game file of `src_dir` (not below it) with its conventional name and its place in
// `library_dir`, which is created and listed to find second dumps of its games (by the game
// ids in its file names). Throws NotFound("Source folder not found: {src_dir}").
std::vector<IngestItem> plan_ingest(const std::string& src_dir, const std::string& library_dir);

// Whether two paths name one existing folder, however they are spelled (links, "..", letter
// case on a case-insensitive volume). False when either is missing.
bool same_folder(const std::string& a, const std::string& b);

}  // namespace tess::psp::library
