// EBOOT.PBP fixtures: a PBP assembled in memory from its parts, as homebrew and converted
// PS1 games carry one. Header-only so that benchmarks can use it too.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/iso_builder.hpp"

namespace tess::test {

// A PBP whose eight parts are given in order (PARAM.SFO, ICON0.PNG, ICON1.PMF, PIC0.PNG,
// PIC1.PNG, SND0.AT3, DATA.PSP, DATA.PSAR); empty parts take no room.
inline std::string build_pbp(const std::array<std::string, 8>& parts) {
  std::string out(40, '\0');
  out.replace(0, 4, std::string_view("\0PBP", 4));
  put_u32(out, 4, 0x00010000);
  std::uint32_t at = 40;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    put_u32(out, 8 + 4 * i, at);
    at += static_cast<std::uint32_t>(parts[i].size());
  }
  for (const std::string& p : parts) out += p;
  return out;
}

// The usual PBP of a game: its PARAM.SFO, an icon and some program bytes.
inline std::string game_pbp(std::string_view title, std::string_view disc_id, std::string_view icon,
                            std::string_view program = "PSP program") {
  return build_pbp(
      {game_sfo(title, disc_id), std::string(icon), "", "", "", "", std::string(program), ""});
}

}  // namespace tess::test
