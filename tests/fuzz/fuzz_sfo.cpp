// parse_sfo over arbitrary bytes: never fails, never reads outside the blob, and every text
// it returns is well-formed UTF-8.
#include <cstdlib>

#include "platform/text.hpp"
#include "psp/sfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  tess::psp::sfo::SfoMap map = tess::psp::sfo::parse_sfo(blob);
  if (map.size() > size / 16) std::abort();
  for (const auto& [key, value] : map.entries) {
    if (!tess::platform::is_valid_utf8(key)) std::abort();
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (!tess::platform::is_valid_utf8(*text)) std::abort();
    }
    if (map.find(key) != &value) std::abort();  // each key once, found in its place
  }
  return 0;
}
