#include "platform/digest.hpp"

namespace tess::platform {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace tess::platform
