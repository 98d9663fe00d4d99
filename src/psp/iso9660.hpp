// Reading a game's title, id and icon from inside an ISO 9660 image (plain, or CSO through
// CsoReader) without unpacking it. Best-effort: what cannot be found is null.
//
// Only the volume descriptors up to the primary one, the directories along the wanted path
// and the wanted file are read; nothing is remembered between calls. Directories and files
// larger than MAX_READ are taken for damage and treated as absent, so that a damaged record
// cannot make us allocate gigabytes. Stateless; any thread, each call with its own reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "psp/disc_reader.hpp"

namespace tess::psp::iso9660 {

inline constexpr std::uint64_t SECTOR = 2048;
inline constexpr std::uint64_t MAX_READ = 64u << 20;

struct GameInfo {
  std::optional<std::string> title;
  std::optional<std::string> game_id;
};

// A disc reader for the image: a CsoReader when the name, lower-cased, ends in ".cso" or
// ".zso", else the plain file. Throws NotFound for a missing file, Error otherwise (a CSO
// without its magic: "not a CISO/CSO file").
std::unique_ptr<DiscReader> open_reader(const std::filesystem::path& image_path);

// The bytes of the file at `target` in the image behind `reader` ("/" or "\" separated,
// letter case ignored, "." and ".." followed); nullopt when there is no such file. Failures
// of the reading itself (I/O, an undecodable CSO block) pass on.
std::optional<std::string> read_from(DiscReader& reader, std::string_view target);

// Opens the image, reads `target` with read_from and closes it. nullopt when the image cannot
// be opened or has no such file; failures while reading pass on.
std::optional<std::string> read_file(const std::filesystem::path& image_path,
                                     std::string_view target);

// The game info of an image; each member null when it cannot be found. Never throws.
GameInfo read_game_info(const std::filesystem::path& image_path);
// The same over an open reader (which stays open). Never throws.
GameInfo read_game_info(DiscReader& reader);

// The bytes of PSP_GAME/ICON0.PNG; nullopt when the image cannot be opened or has none.
// Failures while reading pass on.
std::optional<std::string> extract_icon(const std::filesystem::path& image_path);

namespace detail {

struct DirEntry {
  std::string name;
  std::uint32_t extent = 0;
  std::uint32_t length = 0;
  bool is_dir = false;
};

struct Extent {
  std::uint32_t extent = 0;
  std::uint32_t length = 0;
};

// The root directory named by the primary volume descriptor in sectors 16 to 39.
std::optional<Extent> find_root(DiscReader& reader);
// The records of one directory, read whole. Zero-length records skip to the next sector;
// the first record shorter than 33 bytes ends the listing.
std::vector<DirEntry> parse_dir(DiscReader& reader, Extent dir);

}  // namespace detail

}  // namespace tess::psp::iso9660
