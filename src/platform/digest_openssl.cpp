#include <openssl/evp.h>

#include "platform/digest.hpp"
#include "platform/errors.hpp"

namespace tess::platform {

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool finished = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (state_->finished || EVP_DigestUpdate(state_->ctx.get(), data, size) != 1) {
    throw Error("SHA-256 failed");
  }
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (state_->finished || EVP_DigestFinal_ex(state_->ctx.get(), md, &len) != 1) {
    throw Error("SHA-256 failed");
  }
  state_->finished = true;
  return to_hex(md, len);
}

}  // namespace tess::platform
