/*
 * Digest on OpenSSL's EVP interface. The constructor creates one EVP_MD_CTX and initialises it for
 * the chosen algorithm, update feeds bytes into it, and finish writes out the digest, frees the
 * context and returns lower-case hex. A null context (or a null impl_ after a move) marks the
 * digest as ended, and both update and finish then throw.
 */
#include <openssl/evp.h>

#include "platform/digest.hpp"
#include "platform/errors.hpp"

namespace tess::platform {

struct Digest::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::md5:
      return EVP_md5();
    case DigestKind::sha1:
      return EVP_sha1();
    case DigestKind::sha256:
      return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, algorithm(kind), nullptr) != 1) {
    throw Error("cannot start a digest");
  }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t n) {
  if (!impl_ || !impl_->ctx) throw Error("digest used after it was finished");
  if (EVP_DigestUpdate(impl_->ctx, data, n) != 1) throw Error("digest failed");
}

std::string Digest::finish() {
  if (!impl_ || !impl_->ctx) throw Error("digest used after it was finished");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(impl_->ctx, md, &len);
  // The context is freed before the result is checked, so even a failed finish ends the digest.
  EVP_MD_CTX_free(impl_->ctx);
  impl_->ctx = nullptr;
  if (ok != 1) throw Error("digest failed");
  return to_hex(md, len);
}

}  // namespace tess::platform
