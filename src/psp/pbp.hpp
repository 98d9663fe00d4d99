// EBOOT.PBP: the package a homebrew game or a converted PS1 game is started from. A 40-byte
// header (the magic 00 50 42 50, a version, then eight little-endian u32 offsets) names
// where each of its eight parts begins; a part ends where the next one begins, the last at
// the end of the file. Only PARAM.SFO and ICON0.PNG are read here, each without touching
// the rest of the file.
//
// Works on a reader (disc_reader.hpp: an ImageFile serves for a file), never on a path;
// stateless, any thread, each call with its own reader. Best-effort: a damaged file yields
// nothing, and only failures of the reading itself (I/O) pass on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "psp/disc_reader.hpp"
#include "psp/iso9660.hpp"

namespace tess::psp::pbp {

inline constexpr std::string_view MAGIC{"\0PBP", 4};
inline constexpr std::size_t HEADER_SIZE = 40;
// A part larger than this is taken for damage (a PARAM.SFO or an icon is a few KiB).
inline constexpr std::uint64_t MAX_PART = 16u << 20;

enum class Part : std::size_t {
  param_sfo = 0,
  icon0_png = 1,
  icon1_pmf = 2,
  pic0_png = 3,
  pic1_png = 4,
  snd0_at3 = 5,
  data_psp = 6,
  data_psar = 7,
};

struct Header {
  std::uint32_t version = 0;
  std::array<std::uint32_t, 8> offsets{};
};

// The header of a PBP from its first bytes; nullopt when they are too few or lack the magic.
std::optional<Header> parse_header(std::string_view bytes);

// The bytes of one part; nullopt when the file is no PBP, the part is empty, its offsets
// run backwards or past the end of the file, or it is larger than MAX_PART. Failures of
// the reader pass on.
std::optional<std::string> read_part(DiscReader& reader, Part part);

// Title and game id from the PARAM.SFO inside the PBP (TITLE and DISC_ID, trimmed; null
// when absent, empty or not text). Never throws.
iso9660::GameInfo read_game_info(DiscReader& reader);

}  // namespace tess::psp::pbp
