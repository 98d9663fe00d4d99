// Digests through CNG. Each algorithm's provider is opened once per process and shared: CNG
// allows one provider handle to serve hash objects on any number of threads.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

#include "platform/digest.hpp"
#include "platform/errors.hpp"

namespace tess::platform {

namespace {

BCRYPT_ALG_HANDLE open_provider(LPCWSTR name) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0))) return nullptr;
  return handle;
}

BCRYPT_ALG_HANDLE provider(DigestKind kind) {
  static const BCRYPT_ALG_HANDLE md5 = open_provider(BCRYPT_MD5_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha1 = open_provider(BCRYPT_SHA1_ALGORITHM);
  static const BCRYPT_ALG_HANDLE sha256 = open_provider(BCRYPT_SHA256_ALGORITHM);
  switch (kind) {
    case DigestKind::md5:
      return md5;
    case DigestKind::sha1:
      return sha1;
    case DigestKind::sha256:
      return sha256;
  }
  return nullptr;
}

ULONG digest_size(DigestKind kind) {
  switch (kind) {
    case DigestKind::md5:
      return 16;
    case DigestKind::sha1:
      return 20;
    case DigestKind::sha256:
      return 32;
  }
  return 0;
}

}  // namespace

struct Digest::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG size = 0;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE alg = provider(kind);
  impl_->size = digest_size(kind);
  // With no buffer of ours, CNG keeps the hash object's memory itself (Windows 7 and later).
  if (!alg || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    impl_->hash = nullptr;
    throw Error("cannot start a digest");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t n) {
  if (!impl_ || !impl_->hash) throw Error("digest used after it was finished");
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData takes at most a ULONG at a time.
  while (n > 0) {
    ULONG piece = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, bytes, piece, 0))) {
      throw Error("digest failed");
    }
    bytes += piece;
    n -= piece;
  }
}

std::string Digest::finish() {
  if (!impl_ || !impl_->hash) throw Error("digest used after it was finished");
  unsigned char md[32];
  NTSTATUS status = BCryptFinishHash(impl_->hash, md, impl_->size, 0);
  BCryptDestroyHash(impl_->hash);
  impl_->hash = nullptr;
  if (!BCRYPT_SUCCESS(status)) throw Error("digest failed");
  return to_hex(md, impl_->size);
}

}  // namespace tess::platform
