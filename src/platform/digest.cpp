// The host-independent part of the digests; each host's library is in a unit of its own
// (digest_openssl.cpp, digest_windows.cpp).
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

std::string digest_of(DigestKind kind, std::string_view bytes) {
  Digest d(kind);
  d.update(bytes);
  return d.finish();
}

}  // namespace tess::platform
