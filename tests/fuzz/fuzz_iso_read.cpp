// read_from and read_game_info over arbitrary images. The input is placed after 16 blank
// sectors (the system area), where the volume descriptors begin, so that the fuzzer spends
// its bytes on descriptors and directories.
#include <cstdlib>
#include <string>

#include "psp/iso9660.hpp"
#include "support/iso_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tess::psp::iso9660;
  std::string image(16 * SECTOR, '\0');
  image.append(reinterpret_cast<const char*>(data), size);
  tess::test::MemoryReader reader(image);
  for (const char* target :
       {"PSP_GAME/PARAM.SFO", "UMD_DATA.BIN", "PSP_GAME/../PSP_GAME/ICON0.PNG", "a\\b/./c", ""}) {
    std::optional<std::string> got = read_from(reader, target);
    if (got && got->size() > MAX_READ) std::abort();
  }
  read_game_info(reader);
  return 0;
}
