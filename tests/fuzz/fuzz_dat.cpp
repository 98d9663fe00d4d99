// parse_dat (and the XML reader under it) over arbitrary bytes: a file is either refused with
// DatError or read into roms that each carry a name, a size and well-formed digests.
#include <cstdlib>

#include "psp/dat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tess::psp::dat::Dat dat;
  try {
    dat = tess::psp::dat::parse_dat(text);
  } catch (const tess::psp::dat::DatError&) {
    return 0;
  }
  if (dat.roms.empty() || dat.games == 0 || dat.games > dat.roms.size()) std::abort();
  auto hex = [](const std::optional<std::string>& s, std::size_t n) {
    return !s || (s->size() == n && s->find_first_not_of("0123456789abcdef") == std::string::npos);
  };
  for (const tess::psp::dat::DatRom& r : dat.roms) {
    if (r.name.empty() || r.game.empty()) std::abort();
    if (!hex(r.crc, 8) || !hex(r.md5, 32) || !hex(r.sha1, 40)) std::abort();
    if (!r.crc && !r.md5 && !r.sha1) std::abort();
    if (r.game_id && r.game_id->size() != 9) std::abort();
  }
  return 0;
}
