// SHA-256 through CNG. The algorithm provider is opened once per process and shared: CNG
// allows one provider handle to serve hash objects on any number of threads.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

#include "platform/digest.hpp"
#include "platform/errors.hpp"

namespace tess::platform {

namespace {

BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    }
    return handle;
  }();
  return provider;
}

constexpr ULONG DIGEST_SIZE = 32;

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool finished = false;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  // With no buffer of ours, CNG keeps the hash object's memory itself (Windows 7 and later).
  if (!provider ||
      !BCRYPT_SUCCESS(BCryptCreateHash(provider, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw Error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (state_->finished) throw Error("SHA-256 failed");
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData takes at most a ULONG at a time.
  while (size > 0) {
    ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, piece, 0))) {
      throw Error("SHA-256 failed");
    }
    bytes += piece;
    size -= piece;
  }
}

std::string Sha256::hex_digest() {
  unsigned char md[DIGEST_SIZE];
  if (state_->finished || !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, md, DIGEST_SIZE, 0))) {
    throw Error("SHA-256 failed");
  }
  state_->finished = true;
  return to_hex(md, DIGEST_SIZE);
}

}  // namespace tess::platform
