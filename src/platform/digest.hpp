// Message digests of byte streams: MD5, SHA-1 and SHA-256 through the host's own cryptography
// (OpenSSL's EVP interface on macOS and Linux, Windows' CNG on Windows), fed piece by piece so
// that one read of a file can feed several digests at once.
//
// A Digest belongs to one thread at a time; separate digests may run on any threads at once.
// `finish` ends it; `update` after `finish` throws. Failures of the library throw Error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tess::platform {

enum class DigestKind { md5, sha1, sha256 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t n);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed, as lower-case hexadecimal; ends the digest.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of one whole byte string, as lower-case hexadecimal.
std::string digest_of(DigestKind kind, std::string_view bytes);

// The lower-case hexadecimal form of `size` bytes.
std::string to_hex(const unsigned char* bytes, std::size_t size);

}  // namespace tess::platform
