/*
 * Checks Digest and digest_of for md5, sha1 and sha256 against known vectors, against each other
 * over pieces of every size, and after finish. Each test compares the incremental Digest with the
 * one-shot digest_of. A fault in how pieces are buffered across block boundaries therefore shows
 * as a mismatch.
 */
#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/errors.hpp"

namespace tess::platform {
namespace {

// FIPS 180 and RFC 1321 test vectors (a two-block message and the million-byte one among
// them), whatever the host's library; fed whole and byte by byte.
TEST(Digest, KnownVectorsWholeOrInPieces) {
  struct Case {
    DigestKind kind;
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {DigestKind::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestKind::sha256, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Only the first 60 characters go into the trace, so the million-byte input does not flood a
    // failure message.
    SCOPED_TRACE(c.input.substr(0, 60));
    EXPECT_EQ(digest_of(c.kind, c.input), c.hex);
    Digest d(c.kind);
    // Feeding one byte per update makes every block boundary fall inside the buffered part.
    for (char ch : c.input) d.update(&ch, 1);
    EXPECT_EQ(d.finish(), c.hex);
  }
}

TEST(Digest, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  std::string data;
  // Each byte is i*7919 masked to 8 bits, so the data has no long runs of one value.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>((i * 7919) & 0xFF);
  for (DigestKind kind : {DigestKind::md5, DigestKind::sha1, DigestKind::sha256}) {
    Digest d(kind);
    // Pieces of 0, 1, 2, … bytes: across block boundaries, and empty ones between.
    std::size_t at = 0;
    for (std::size_t piece = 0; at < data.size(); ++piece) {
      // Piece sizes cycle through 0 to 199. The first pieces are 0, 1, 2 and 3 bytes at offsets 0,
      // 0, 1 and 3, and the last is cut to what remains.
      std::size_t n = std::min(piece % 200, data.size() - at);
      d.update(data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(d.finish(), digest_of(kind, data));
  }
}

// A Digest gives one result: after finish, both update and a second finish throw Error.
TEST(Digest, RefusesUseAfterFinish) {
  Digest d(DigestKind::sha1);
  d.finish();
  EXPECT_THROW(d.update("x"), Error);
  EXPECT_THROW(d.finish(), Error);
}

}  // namespace
}  // namespace tess::platform
