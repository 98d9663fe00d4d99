#include "psp/cso_read.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/errors.hpp"
#include "psp/lz4_block.hpp"
#include "support/cso_writer.hpp"
#include "support/iso_builder.hpp"
#include "support/test_server.hpp"

namespace tess::psp {
namespace {

namespace fs = std::filesystem;
using test::assemble_cso;
using test::BlockForm;
using test::StoredBlock;

constexpr std::uint32_t BLOCK = 2048;

// Bytes that differ from block to block and within each block, so a misplaced byte shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / BLOCK * 13) & 0xFF);
  return s;
}

std::string raw_deflate(std::string_view s) { return test::deflate_block(s, -MAX_WBITS); }

std::size_t open_files() {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

class CsoReaderTest : public ::testing::Test {
 protected:
  fs::path write(std::string_view bytes) {
    return test::write_file(dir_ / ("image" + std::to_string(++count_) + ".cso"), bytes);
  }
  test::TempDir dir_;
  int count_ = 0;
};

TEST_F(CsoReaderTest, ReadsEveryBlockForm) {
  const std::string image = pattern(5 * BLOCK + 700);  // the last block is partial
  struct Case {
    const char* name;
    BlockForm form;
    std::uint8_t align;
  } cases[] = {{"deflate", BlockForm::deflate, 0},
               {"zlib", BlockForm::zlib, 0},
               {"plain", BlockForm::plain, 0},
               {"deflate aligned", BlockForm::deflate, 4},
               {"zlib aligned", BlockForm::zlib, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CsoOptions opt;
    opt.align = c.align;
    opt.form = [&](std::uint64_t) { return c.form; };
    CsoReader r(write(test::make_cso(image, opt)));
    EXPECT_EQ(r.total(), image.size());
    EXPECT_EQ(r.nblocks(), 6u);
    EXPECT_EQ(r.read(), image);
    EXPECT_EQ(r.tell(), image.size());
    EXPECT_EQ(r.read(), "");
    EXPECT_EQ(r.blocks_decoded(), 6u);
  }
}

TEST_F(CsoReaderTest, SeekAndReadStayWithinTotal) {
  const std::string image = pattern(3 * BLOCK + 100);
  CsoReader r(write(test::make_cso(image)));
  const std::uint64_t total = image.size();

  EXPECT_EQ(r.seek(-2048, 2), total - 2048);
  EXPECT_EQ(r.seek(-10, 1), total - 2058);
  EXPECT_EQ(r.seek(total - 10), total - 10);
  EXPECT_EQ(r.read(100), image.substr(total - 10));  // never the zero fill past `total`
  EXPECT_EQ(r.tell(), total);
  EXPECT_EQ(r.read(100), "");
  EXPECT_EQ(r.seek(total + 5000), total + 5000);  // past the end is allowed
  EXPECT_EQ(r.read(), "");
  EXPECT_EQ(r.tell(), total + 5000);
  EXPECT_THROW(r.seek(-1), Error);

  // A read across a block boundary takes bytes from both blocks, each decoded once.
  CsoReader span(write(test::make_cso(image)));
  span.seek(BLOCK - 3);
  EXPECT_EQ(span.read(6), image.substr(BLOCK - 3, 6));
  span.seek(BLOCK - 1);
  EXPECT_EQ(span.read(2), image.substr(BLOCK - 1, 2));
  EXPECT_EQ(span.blocks_decoded(), 2u);
}

TEST_F(CsoReaderTest, EmptyImageReadsNothing) {
  CsoReader r(write(test::make_cso("")));
  EXPECT_EQ(r.nblocks(), 0u);
  EXPECT_EQ(r.read(), "");
  EXPECT_EQ(r.read(10), "");
  EXPECT_EQ(r.tell(), 0u);
}

TEST_F(CsoReaderTest, BlocksAreCutOrCompletedToTheBlockSize) {
  const std::string a(BLOCK, 'a');
  std::string file = assemble_cso(5 * BLOCK, BLOCK, 0,
                                  {
                                      {false, raw_deflate("short")},  // inflates to 5 bytes
                                      {true, a + "extra"},            // stored too long
                                      {true, ""},                     // stored length 0
                                      {false, raw_deflate(a) + std::string(40, '\xAA')},
                                      {true, "tail"},  // the file ends inside this block
                                  });
  // Cut the file so block 4's stored range reaches past its end.
  file.resize(file.size() - 2);
  CsoReader r(write(file));
  std::string want = "short" + std::string(BLOCK - 5, '\0') + a + std::string(BLOCK, '\0') + a +
                     "ta" + std::string(BLOCK - 2, '\0');
  EXPECT_EQ(r.read(), want);
}

TEST_F(CsoReaderTest, UndecodableBlockFailsTheWholeRead) {
  const std::string a(BLOCK, 'a');
  CsoReader r(write(
      assemble_cso(3 * BLOCK, BLOCK, 0, {{true, a}, {false, "not a deflate stream"}, {true, a}})));
  r.seek(BLOCK - 10);
  try {
    r.read(100);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot decode CSO block"), std::string::npos);
  }
  EXPECT_EQ(r.tell(), BLOCK);  // the first byte the failing block was to supply
  EXPECT_EQ(r.blocks_decoded(), 1u);
  r.seek(BLOCK - 10);
  EXPECT_EQ(r.read(10), std::string(10, 'a'));
  EXPECT_EQ(r.blocks_decoded(), 1u);  // block 0 stayed cached

  // A stream that ends before its last deflate block is complete is no block either, nor is
  // a compressed block of stored length 0.
  std::string cut = raw_deflate(pattern(BLOCK));
  cut.resize(cut.size() / 2);
  for (const std::string& stored : {cut, std::string()}) {
    CsoReader bad(write(assemble_cso(BLOCK, BLOCK, 0, {{false, stored}})));
    EXPECT_THROW(bad.read(), Error);
  }
}

TEST_F(CsoReaderTest, CacheEvictsInInsertionOrder) {
  const std::string image = pattern(70 * BLOCK);
  CsoReader r(write(test::make_cso(image)));
  auto touch = [&](std::uint64_t b) {
    r.seek(static_cast<std::int64_t>(b * BLOCK));
    EXPECT_EQ(r.read(1), image.substr(b * BLOCK, 1));
  };
  for (std::uint64_t b = 0; b < 64; ++b) touch(b);
  EXPECT_EQ(r.blocks_decoded(), 64u);
  touch(0);  // a hit: no new decode and no protection from eviction
  EXPECT_EQ(r.blocks_decoded(), 64u);
  touch(64);  // evicts block 0
  touch(1);   // still cached
  EXPECT_EQ(r.blocks_decoded(), 65u);
  touch(0);  // decoded again, evicting block 1
  EXPECT_EQ(r.blocks_decoded(), 66u);
  touch(1);
  EXPECT_EQ(r.blocks_decoded(), 67u);
}

TEST_F(CsoReaderTest, DamagedIndexFailsOnlyTheBlockConcerned) {
  const std::string a(BLOCK, 'a');
  std::string file = assemble_cso(3 * BLOCK, BLOCK, 0, {{true, a}, {true, a}, {true, a}});
  // Entry 2 points below entry 1: block 1 would end before it starts.
  test::put_u32(file, 24 + 8, 30);
  CsoReader r(write(file));
  EXPECT_EQ(r.read(BLOCK), a);
  EXPECT_THROW(r.read(BLOCK), Error);

  // A position that, shifted by `align`, does not fit in 64 bits.
  std::string shifted = assemble_cso(BLOCK, BLOCK, 0, {{true, a}});
  shifted[21] = 40;
  test::put_u32(shifted, 24 + 4, 0x7FFFFFFF);
  CsoReader big(write(shifted));
  EXPECT_THROW(big.read(), Error);
}

TEST_F(CsoReaderTest, ZsoBlocksAreLz4AndTheirFillIsIgnored) {
  if (!lz4::supported()) GTEST_SKIP() << "built without LZ4";
  const std::string image = pattern(4 * BLOCK);
  lz4::State state;
  std::vector<StoredBlock> blocks;
  for (std::size_t b = 0; b < 4; ++b) {
    std::string packed(BLOCK, '\0');
    std::size_t n = lz4::compress(state, image.substr(b * BLOCK, BLOCK), packed.data(), BLOCK);
    ASSERT_GT(n, 0u);
    packed.resize(n);
    blocks.push_back({false, std::move(packed)});
  }
  blocks[2] = {true, image.substr(2 * BLOCK, BLOCK)};
  // With a shift of 4 most blocks are followed by fill up to the next multiple of 16.
  std::string zso = assemble_cso(image.size(), BLOCK, 4, blocks);
  zso.replace(0, 4, "ZISO");
  CsoReader r(write(zso));
  EXPECT_TRUE(r.zso());
  EXPECT_EQ(r.read(), image);

  // The first block's stored bytes cut to half: its LZ4 data ends in the middle of a sequence.
  blocks[0].bytes.resize(blocks[0].bytes.size() / 2);
  zso = assemble_cso(image.size(), BLOCK, 0, blocks);
  zso.replace(0, 4, "ZISO");
  CsoReader damaged(write(zso));
  EXPECT_THROW(damaged.read(BLOCK), Error);
  damaged.seek(BLOCK);
  EXPECT_EQ(damaged.read(), image.substr(BLOCK));
}

TEST_F(CsoReaderTest, RejectsInvalidImagesWhenOpened) {
  std::string good = test::make_cso(pattern(4 * BLOCK));
  auto with = [&](std::size_t at, std::uint64_t v, int width) {
    std::string s = good;
    for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"other magic", "DAX" + good.substr(3), "not a CISO/CSO file"},
      {"too short for the magic", "CIS", "not a CISO/CSO file"},
      {"empty", "", "not a CISO/CSO file"},
      {"header cut short", good.substr(0, 23), nullptr},
      {"block 0", with(16, 0, 4), nullptr},
      {"block too large", with(16, 64u << 20, 4), nullptr},
      {"index past the end", good.substr(0, 24 + 4 * 4), nullptr},
      {"huge total", with(8, ~std::uint64_t{0}, 8), nullptr},
      {"block 1: index past the end", with(16, 1, 4), nullptr},
  };
  const std::size_t files_before = open_files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      CsoReader r(write(c.bytes));
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  EXPECT_EQ(open_files(), files_before);
  EXPECT_THROW(CsoReader(dir_ / "missing.cso"), NotFound);
}

}  // namespace
}  // namespace tess::psp
