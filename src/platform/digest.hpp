// SHA-256 (FIPS 180-4) of a byte stream fed in pieces, through the host's own cryptography:
// OpenSSL's libcrypto on macOS and Linux, Windows' CNG (BCrypt) on Windows.
//
// One Sha256 belongs to one thread at a time; separate objects may run on any threads at
// once. Construction throws tess::Error "SHA-256 is not available" when the host's provider
// cannot be opened, update() and hex_digest() throw tess::Error "SHA-256 failed".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tess::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `size` bytes at `data` to the stream.
  void update(const void* data, std::size_t size);

  // Ends the stream: the digest as 64 lower-case hexadecimal digits. The object is spent
  // then; a further call throws.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The lower-case hexadecimal form of `size` bytes.
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace tess::platform
