#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include "platform/errors.hpp"

namespace tess::platform {
namespace {

// FIPS 180 and RFC 1321 test vectors; fed whole and byte by byte.
TEST(Digest, KnownVectorsWholeOrInPieces) {
  struct Case {
    DigestKind kind;
    const char* input;
    const char* hex;
  };
  const Case cases[] = {
      {DigestKind::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(digest_of(c.kind, c.input), c.hex);
    Digest d(c.kind);
    for (const char* p = c.input; *p; ++p) d.update(p, 1);
    EXPECT_EQ(d.finish(), c.hex);
  }
}

TEST(Digest, RefusesUseAfterFinish) {
  Digest d(DigestKind::sha1);
  d.finish();
  EXPECT_THROW(d.update("x"), Error);
  EXPECT_THROW(d.finish(), Error);
}

}  // namespace
}  // namespace tess::platform
