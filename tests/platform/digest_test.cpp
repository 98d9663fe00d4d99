#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.hpp"

namespace tess::platform {
namespace {

std::string sha256(const std::string& data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.hex_digest();
}

// The examples of FIPS 180-4 (and its long message), whatever the host's provider.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>((i * 7919) & 0xFF);
  Sha256 sha;
  // Pieces of 0, 1, 2, … bytes: across block boundaries, and empty ones between.
  std::size_t at = 0;
  for (std::size_t piece = 0; at < data.size(); ++piece) {
    std::size_t n = std::min(piece % 200, data.size() - at);
    sha.update(data.data() + at, n);
    at += n;
  }
  EXPECT_EQ(sha.hex_digest(), sha256(data));
}

TEST(Sha256, SpentObjectRefusesMore) {
  Sha256 sha;
  sha.update("abc", 3);
  sha.hex_digest();
  EXPECT_THROW(sha.update("d", 1), Error);
  EXPECT_THROW(sha.hex_digest(), Error);
}

}  // namespace
}  // namespace tess::platform
