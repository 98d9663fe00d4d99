/*
 * Checks the native CSO and ZSO writer and decompressor. Synthetic images (noise, word text, and a
 * mix of zeros, text and noise) are compressed through `compress_image`, and the resulting header
 * and index are parsed back with `layout_of`. Each result is then decoded by `CsoReader`, by
 * `decompress_image` and, when a built maxcso is found, by that tool as well. Further tests cover
 * independence from the thread count, per-block size against zlib level 9, a sparse image over 4
 * GiB, cancellation, a full card, refused input, damaged blocks and the two alignment helpers.
 * `run_maxcso` dereferences `maxcso()` without a check, so every caller checks `maxcso()` first.
 */
#include "psp/cso_write.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/stop.hpp"
#include "psp/byte_order.hpp"
#include "psp/cso_read.hpp"
#include "psp/lz4_block.hpp"
#include "support/cso_tool.hpp"
#include "support/cso_writer.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::psp::cso {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint32_t BLOCK = CONSOLE_BLOCK;

// Each 64-bit draw fills eight bytes, lowest byte first, and the final draw is only partly used
// when n is not a multiple of 8; a fixed seed makes every case reproducible.
std::string random_bytes(std::size_t n, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

// Text that deflate packs well but not trivially: words drawn at random.
std::string text(std::size_t n, std::uint64_t seed = 2) {
  static const char* const WORDS[] = {"block ", "index ",    "card ",  "game\n", "the ",    "of ",
                                      "PSP ",   "firmware ", "0x7f, ", "{\n",    "return ", "};\n"};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) s += WORDS[rng() % std::size(WORDS)];
  // The last word is cut so the result is exactly n bytes long.
  s.resize(n);
  return s;
}

// Zeros, text and noise in runs of a few blocks, across more than one batch of the pool.
std::string mixed(std::size_t n) {
  std::string s;
  // The run number doubles as the seed, so no two text or noise runs are alike. A full cycle is 5
  // blocks + 17 of text, 3 blocks of zeros and 2 blocks + 5 of noise, so the odd byte counts push
  // later runs off block boundaries.
  for (std::uint64_t run = 0; s.size() < n; ++run) {
    switch (run % 3) {
      case 0:
        s += text(5 * BLOCK + 17, run);
        break;
      case 1:
        s += std::string(3 * BLOCK, '\0');
        break;
      case 2:
        s += random_bytes(2 * BLOCK + 5, run);
        break;
    }
  }
  s.resize(n);
  return s;
}

std::uint32_t crc_of(std::string_view data) {
  // Starts from 0, so this is the CRC of `data` alone; the `uInt` cast limits it to pieces well
  // under 4 GiB, which is all these tests pass.
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// `crc` continued over `n` zero bytes.
std::uint32_t with_zeros(std::uint32_t crc, std::uint64_t n) {
  // The table holds CRCs for 1 MiB, 2 MiB, 4 MiB and so on, up to the largest such run not above
  // n. Combining a run's CRC with itself gives the CRC of twice that run.
  const std::string zeros(1 << 20, '\0');
  std::uint32_t zero_crc = crc_of(zeros);  // CRC of 2^k MiB of zeros, k growing
  std::uint64_t run = zeros.size();
  std::vector<std::pair<std::uint32_t, std::uint64_t>> runs;
  // For n = 3 MiB + 10 the table holds 1 MiB and 2 MiB, and the loop stops at 4 MiB; for n under 1
  // MiB it stays empty.
  for (; run <= n; run *= 2) {
    runs.push_back({zero_crc, run});
    zero_crc =
        static_cast<std::uint32_t>(crc32_combine(zero_crc, zero_crc, static_cast<z_off_t>(run)));
  }
  // From the largest run down, each run that still fits is taken once, which splits n into powers
  // of two in MiB units; 3 MiB + 10 takes 2 MiB, then 1 MiB, leaving 10.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (n >= it->second) {
      crc = static_cast<std::uint32_t>(
          crc32_combine(crc, it->first, static_cast<z_off_t>(it->second)));
      n -= it->second;
    }
  }
  // What is left is always under 1 MiB, so a prefix of the zero buffer covers it, and n = 0 leaves
  // `crc` unchanged.
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n)));
}

// The real maxcso that tests/tools/install put in the build folder, or none.
std::optional<fs::path> maxcso() {
  // No installed folder means no tool, and every test here that calls maxcso then skips that part.
  auto dir = test::installed_maxcso_dir();
  if (!dir) return std::nullopt;
  return *dir / "maxcso";
}

platform::ProcessResult run_maxcso(std::vector<std::string> args) {
  // Merged output places whatever the tool prints on either stream in `out`, and the timeout
  // bounds the 4 GiB CRC run.
  args.insert(args.begin(), maxcso()->string());
  platform::ProcessOptions options;
  options.argv = std::move(args);
  options.output = platform::OutputMode::merged;
  options.timeout = std::chrono::minutes(20);
  return platform::run_process(options);
}

// The CRC-32 that `maxcso --crc` prints for an image ("{name}: CRC32: {8 hex digits}").
std::optional<std::uint32_t> maxcso_crc(const fs::path& image) {
  auto run = run_maxcso({"--crc", image.string()});
  auto at = run.out.find("CRC32: ");
  // A failed run is recorded as a test failure, and the returned nullopt then compares unequal to
  // any CRC.
  if (run.status != 0 || at == std::string::npos) {
    ADD_FAILURE() << "maxcso --crc " << image << ": " << run.out;
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoul(run.out.substr(at + 7, 8), nullptr, 16));
}

// These fields are parsed straight from the file bytes: magic at 0, header size at 4, the 8-byte
// image size at 8, block size at 16, version at byte 20, alignment at byte 21, and the index from
// 24.
struct Layout {
  std::string magic;
  std::uint32_t header_size = 0;
  std::uint64_t total = 0;
  std::uint32_t block = 0;
  unsigned version = 0;
  unsigned align = 0;
  std::vector<std::uint32_t> index;
};

Layout layout_of(const std::string& file) {
  Layout l;
  l.magic = file.substr(0, 4);
  l.header_size = read_u32(file, 4);
  l.total = read_le(file, 8, 8);
  l.block = read_u32(file, 16);
  l.version = static_cast<unsigned char>(file[20]);
  l.align = static_cast<unsigned char>(file[21]);
  // The index has one entry per block plus one that marks the end of the last block. Example: 5 ×
  // 2048 + 100 bytes in 2048-byte blocks gives n = 6 and 7 entries, while an empty image has a
  // single entry.
  const std::uint64_t n = (l.total + l.block - 1) / l.block;
  for (std::uint64_t i = 0; i <= n; ++i) l.index.push_back(read_u32(file, 24 + 4 * i));
  return l;
}

std::string read_all(const fs::path& path) {
  CsoReader reader(path);
  return reader.read();
}

struct Target {
  const char* name;
  Format format;
  std::uint32_t block;
};

// Two CSO block sizes are always checked; ZSO is added only where LZ4 is available.
std::vector<Target> targets() {
  std::vector<Target> t = {{"CSO", Format::cso, BLOCK}, {"CSO 16 KiB", Format::cso, 16384}};
  if (lz4::supported()) t.push_back({"ZSO", Format::zso, BLOCK});
  return t;
}

TEST(CsoWrite, RoundTripsByteExactThroughOurReaderAndMaxcso) {
  struct Image {
    const char* name;
    std::string data;
  };
  const std::vector<Image> images = {
      {"empty", ""},
      {"one block", text(BLOCK)},
      {"blocks that do not compress", random_bytes(2 * 16384)},
      {"not a multiple of 2048", text(5 * BLOCK + 100)},
      {"zeros, text and noise over several batches", mixed(3 * 1024 * 1024)},
  };
  const auto tool = maxcso();
  if (!tool)
    std::cerr << "maxcso not installed (tests/tools/install): checked by our reader only\n";
  TempDir dir;
  for (const Target& target : targets()) {
    for (const Image& image : images) {
      SCOPED_TRACE(std::string(target.name) + ", " + image.name);
      const fs::path iso = test::write_file(dir / "Game.iso", image.data);
      const fs::path out = dir / "Game.out";
      std::vector<std::uint64_t> progress;
      // Three threads make the pool split the mixed image into several batches; progress receives
      // cumulative byte counts.
      CompressResult r =
          compress_image(iso, out,
                         {.format = target.format,
                          .block = target.block,
                          .threads = 3,
                          .progress = [&](std::uint64_t done) { progress.push_back(done); }});

      const std::string file = test::read_file(out);
      EXPECT_EQ(r.in_size, image.data.size());
      EXPECT_EQ(r.out_size, file.size());
      // Output is written under the target name plus ".tstmp", and that file must be gone once the
      // call returns.
      EXPECT_FALSE(fs::exists(dir / "Game.out.tstmp"));
      const Layout l = layout_of(file);
      EXPECT_EQ(l.magic, magic(target.format));
      EXPECT_EQ(l.header_size, 24u);
      EXPECT_EQ(l.total, image.data.size());
      EXPECT_EQ(l.block, target.block);
      EXPECT_EQ(l.version, 1u);
      EXPECT_EQ(l.align, 0u);
      // Blocks follow each other without gaps, and the index ends at the end of the file.
      EXPECT_EQ(l.index.front() & 0x7FFFFFFFu, 24 + 4 * l.index.size());
      EXPECT_EQ(l.index.back(), file.size());
      for (std::size_t b = 0; b + 1 < l.index.size(); ++b) {
        const std::uint32_t start = l.index[b] & 0x7FFFFFFFu, end = l.index[b + 1] & 0x7FFFFFFFu;
        const bool plain = l.index[b] & 0x80000000u;
        ASSERT_LT(start, end);
        // A plain block occupies a full block, and a compressed one must be strictly smaller,
        // since anything bigger is stored plain.
        if (plain) {
          EXPECT_EQ(end - start, target.block) << "block " << b;
        } else {
          EXPECT_LT(end - start, target.block) << "block " << b;
        }
        // Noise cannot be made smaller, so every one of its blocks must be plain.
        if (std::string_view(image.name) == "blocks that do not compress") {
          EXPECT_TRUE(plain) << "block " << b;
        }
      }
      // An empty image may report no progress at all; otherwise progress never goes down and ends
      // at the image size.
      if (!image.data.empty()) {
        EXPECT_EQ(progress.back(), image.data.size());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      }

      EXPECT_EQ(read_all(out), image.data);
      const fs::path back = dir / "Back.iso";
      // `decompress_image` returns the number of bytes it wrote.
      EXPECT_EQ(decompress_image(out, back, {}), image.data.size());
      EXPECT_EQ(test::read_file(back), image.data);

      // maxcso takes only images of whole sectors, and none that is empty.
      if (tool && !image.data.empty() && image.data.size() % BLOCK == 0) {
        const fs::path theirs = dir / "Theirs.iso";
        auto run = run_maxcso({"--decompress", out.string(), "-o", theirs.string()});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(test::read_file(theirs), image.data);
        EXPECT_EQ(maxcso_crc(out), crc_of(image.data));
      }
    }
  }
}

TEST(CsoWrite, OutputDoesNotDependOnTheNumberOfThreads) {
  TempDir dir;
  // 5 MiB + 300 bytes leaves a partial last block and, with five threads, uneven batches.
  const fs::path iso = test::write_file(dir / "Game.iso", mixed(5 * 1024 * 1024 + 300));
  for (const Target& target : targets()) {
    SCOPED_TRACE(target.name);
    std::vector<std::string> outputs;
    for (unsigned threads : {1u, 2u, 5u}) {
      compress_image(iso, dir / "Game.out",
                     {.format = target.format, .block = target.block, .threads = threads});
      outputs.push_back(test::read_file(dir / "Game.out"));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);
  }
}

TEST(CsoWrite, EveryBlockIsAtMostWhatZlibLevel9Makes) {
  TempDir dir;
  const std::string data = mixed(1024 * 1024);
  const fs::path iso = test::write_file(dir / "Game.iso", data);
  compress_image(iso, dir / "Game.cso", {});
  const std::string file = test::read_file(dir / "Game.cso");
  const Layout l = layout_of(file);
  std::uint64_t ours = 0, zlib9 = 0;
  for (std::size_t b = 0; b + 1 < l.index.size(); ++b) {
    const std::uint32_t size = (l.index[b + 1] & 0x7FFFFFFFu) - (l.index[b] & 0x7FFFFFFFu);
    // The last block is padded with zeros to a full block, so both sides measure the same input.
    std::string chunk = data.substr(b * BLOCK, BLOCK);
    chunk.resize(BLOCK, '\0');
    // Negative window bits select raw deflate with no zlib wrapper, and the minimum with BLOCK
    // counts a block that deflate would enlarge at the cost of storing it plain.
    const std::size_t reference =
        std::min<std::size_t>(test::deflate_block(chunk, -MAX_WBITS, 9).size(), BLOCK);
    EXPECT_LE(size, reference) << "block " << b;
    ours += size;
    zlib9 += reference;
  }
  EXPECT_LT(ours, zlib9);  // the zero blocks are packed by run lengths, a byte smaller
}

// A file of more than 4 GiB that holds data only near its start, across the 4 GiB line and at
// its end; the rest is a hole. The sizes in the header and the index need 64 bits.
TEST(CsoWrite, SparseImageOver4GiB) {
#ifdef __SANITIZE_ADDRESS__
  // Two million blocks take many times longer in the sanitizers' debug build; the smaller
  // images above take the same paths there.
  GTEST_SKIP() << "4 GiB is too slow to compress under the sanitizers";
#endif
  TempDir dir;
  // The image is 4 GiB plus three blocks. The middle piece starts two blocks before 4 GiB, so its
  // four blocks straddle the line; the tail is the final block, and the skipped ranges between
  // them are holes that read back as zeros.
  const std::uint64_t size = (4ull << 30) + 3 * BLOCK;
  const std::string head = mixed(64 * BLOCK), mid = text(4 * BLOCK, 9), tail = text(BLOCK, 5);
  const std::uint64_t mid_at = (4ull << 30) - 2 * BLOCK, tail_at = size - BLOCK;
  const fs::path iso = dir / "Big.iso";
  {
    std::ofstream f(iso, std::ios::binary);
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    f.seekp(static_cast<std::streamoff>(mid_at));
    f.write(mid.data(), static_cast<std::streamsize>(mid.size()));
    f.seekp(static_cast<std::streamoff>(tail_at));
    f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  ASSERT_EQ(fs::file_size(iso), size);
  const fs::path cso = dir / "Big.cso";
  compress_image(iso, cso, {});

  CsoReader reader(cso);
  EXPECT_EQ(reader.total(), size);
  // The size is a whole number of blocks, so the count divides exactly.
  EXPECT_EQ(reader.nblocks(), size / BLOCK);
  // The blocks were laid out for the worst case (every block plain, past 4 GiB), but the
  // finished file is small, so the header asks for no shift.
  EXPECT_EQ(reader.align(), 0u);
  EXPECT_EQ(reader.block_position(0) % 4, 0u);
  EXPECT_EQ(reader.read(static_cast<std::int64_t>(head.size())), head);
  // Starting one block before the middle piece gives one block of hole, then the middle piece; it
  // ends exactly at `tail_at`, so the two extra blocks requested end with the tail.
  reader.seek(static_cast<std::int64_t>(mid_at - BLOCK));
  EXPECT_EQ(reader.read(static_cast<std::int64_t>(mid.size() + 2 * BLOCK)),
            std::string(BLOCK, '\0') + mid + tail);
  reader.seek(static_cast<std::int64_t>(tail_at));
  EXPECT_EQ(reader.read(), tail);

  // Every byte, through our reader and through maxcso's, against the source's CRC (worked
  // out from its pieces: reading 4 GiB of hole once more would prove nothing).
  std::uint32_t source_crc = crc_of(head);
  // The second gap below is zero bytes long, since the middle piece ends at `tail_at`, and
  // `with_zeros` leaves the CRC unchanged for it.
  source_crc = with_zeros(source_crc, mid_at - head.size());
  source_crc = crc32_combine(source_crc, crc_of(mid), static_cast<z_off_t>(mid.size()));
  source_crc = with_zeros(source_crc, tail_at - mid_at - mid.size());
  source_crc = crc32_combine(source_crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
  std::uint32_t read_crc = 0;
  reader.seek(0);
  for (;;) {
    // Reading in 8 MiB pieces until an empty result keeps memory small while every byte up to 4
    // GiB and beyond passes through the reader.
    std::string chunk = reader.read(8 << 20);
    if (chunk.empty()) break;
    read_crc = static_cast<std::uint32_t>(crc32(
        read_crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size())));
  }
  EXPECT_EQ(read_crc, source_crc);
  if (!maxcso()) GTEST_SKIP() << "maxcso not installed (tests/tools/install)";
  // maxcso --crc decodes every block as --decompress does, without writing 4 GiB to disk.
  EXPECT_EQ(maxcso_crc(cso), source_crc);
}

TEST(CsoWrite, ReadsWhatMaxcsoWrites) {
  if (!maxcso()) GTEST_SKIP() << "maxcso not installed (tests/tools/install)";
  TempDir dir;
  const std::string data = mixed(256 * BLOCK);
  const fs::path iso = test::write_file(dir / "Game.iso", data);
  // Files written by maxcso with its default settings, with 16 KiB blocks and, where LZ4 is
  // available, as ZSO.
  std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Game.cso", {}}, {"Game16.cso", {"--block=16384"}}};
  if (lz4::supported()) cases.push_back({"Game.zso", {"--format=zso"}});
  for (const auto& [name, extra] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = extra;
    args.insert(args.end(), {iso.string(), "-o", (dir / name).string()});
    auto run = run_maxcso(args);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_all(dir / name), data);
    decompress_image(dir / name, dir / "Back.iso", {});
    EXPECT_EQ(test::read_file(dir / "Back.iso"), data);
  }
}

TEST(CsoWrite, StopLeavesTheTargetAsItWasAndNoTemporaryFile) {
  TempDir dir;
  const fs::path iso = test::write_file(dir / "Game.iso", mixed(8 * 1024 * 1024));
  const fs::path cso = test::write_file(dir / "Game.cso", "an older CSO");
  const fs::path back = test::write_file(dir / "Back.iso", "an older ISO");
  // A complete CSO for the decompression case, made before any stop is requested.
  compress_image(iso, dir / "Whole.cso", {});

  struct Case {
    const char* name;
    std::function<void(std::stop_source&)> run;
  };
  const std::vector<Case> cases = {
      {"compress, stopped at its first progress",
       [&](std::stop_source& stop) {
         compress_image(iso, cso,
                        {.threads = 2,
                         .progress = [&](std::uint64_t) { stop.request_stop(); },
                         .stop = stop.get_token()});
       }},
      {"compress, stopped before it began",
       [&](std::stop_source& stop) {
         // The stop is already requested when the call begins, so it must end with `Cancelled`
         // before any progress.
         stop.request_stop();
         compress_image(iso, cso, {.stop = stop.get_token()});
       }},
      {"decompress, stopped at its first progress",
       [&](std::stop_source& stop) {
         decompress_image(
             dir / "Whole.cso", back,
             {.progress = [&](std::uint64_t) { stop.request_stop(); }, .stop = stop.get_token()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    // Each case must end with `Cancelled`, leave the older target files byte for byte and remove
    // its temporary file.
    EXPECT_THROW(c.run(stop), Cancelled);
    EXPECT_EQ(test::read_file(cso), "an older CSO");
    EXPECT_EQ(test::read_file(back), "an older ISO");
    EXPECT_FALSE(fs::exists(dir / "Game.cso.tstmp"));
    EXPECT_FALSE(fs::exists(dir / "Back.iso.tstmp"));
  }
}

TEST(CsoWrite, StopFromAnotherThreadEndsTheWork) {
  TempDir dir;
  const fs::path iso = test::write_file(dir / "Game.iso", mixed(16 * 1024 * 1024));
  std::stop_source stop;
  std::atomic<bool> started = false;
  // The stop comes only after the first progress report, so the work is under way when it arrives;
  // if no progress ever arrives, no stop is requested and the expected `Cancelled` does not come.
  std::jthread stopper([&] {
    if (test::eventually([&] { return started.load(); })) stop.request_stop();
  });
  EXPECT_THROW(compress_image(iso, dir / "Game.cso",
                              {.threads = 2,
                               .progress = [&](std::uint64_t) { started = true; },
                               .stop = stop.get_token()}),
               Cancelled);
  EXPECT_FALSE(fs::exists(dir / "Game.cso"));
  EXPECT_FALSE(fs::exists(dir / "Game.cso.tstmp"));
}

TEST(CsoWrite, FullCardEndsWithTheCauseAndNoPartialFile) {
  TempDir dir;
  // A 1 MiB card cannot hold 3 MiB of noise, which stays its full size in either form.
  test::TmpfsMount card(dir / "card", "1m");
  if (!card.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const fs::path iso = test::write_file(dir / "Game.iso", random_bytes(3 * 1024 * 1024));
  const fs::path cso = test::write_file(dir / "card" / "ISO" / "Game.cso", "an older CSO");
  // This CSO is written outside the card, to be decompressed onto it.
  compress_image(iso, dir / "Game.cso", {});
  struct Case {
    const char* name;
    std::function<void()> run;
    fs::path target;
  };
  const std::vector<Case> cases = {
      {"compress", [&] { compress_image(iso, cso, {}); }, cso},
      {"decompress", [&] { decompress_image(dir / "Game.cso", dir / "card" / "Back.iso", {}); },
       dir / "card" / "Back.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
          << e.what();
    }
    // After running out of space, neither case may leave a temporary file on the card.
    EXPECT_FALSE(fs::exists(c.target.string() + ".tstmp"));
  }
  EXPECT_EQ(test::read_file(cso), "an older CSO");
  EXPECT_FALSE(fs::exists(dir / "card" / "Back.iso"));
}

TEST(CsoWrite, RefusesWhatItCannotWrite) {
  TempDir dir;
  const fs::path iso = test::write_file(dir / "Game.iso", text(4 * BLOCK));
  // Each of these three block sizes must be refused, and nothing may be written for any of them.
  for (std::uint32_t block : {1024u, 3000u, 2u << 20}) {
    SCOPED_TRACE(block);
    EXPECT_THROW(compress_image(iso, dir / "Game.cso", {.block = block}), Error);
  }
  // A missing source raises `NotFound` rather than a plain `Error`.
  EXPECT_THROW(compress_image(dir / "Missing.iso", dir / "Game.cso", {}), NotFound);
  // Not an image of either kind: the reader's refusal, and nothing written.
  EXPECT_THROW(decompress_image(iso, dir / "Back.iso", {}), Error);
  EXPECT_FALSE(fs::exists(dir / "Game.cso"));
  EXPECT_FALSE(fs::exists(dir / "Back.iso"));
}

TEST(CsoWrite, DamagedBlockFailsTheDecompressionAndLeavesNothing) {
  TempDir dir;
  const std::string data = text(8 * BLOCK);
  const fs::path iso = test::write_file(dir / "Game.iso", data);
  for (const Target& target : targets()) {
    SCOPED_TRACE(target.name);
    compress_image(iso, dir / "Game.out", {.format = target.format, .block = target.block});
    std::string file = test::read_file(dir / "Game.out");
    const Layout l = layout_of(file);
    // The last block's stored bytes turned to noise.
    const std::uint32_t start = l.index[l.index.size() - 2] & 0x7FFFFFFFu;
    for (std::size_t i = start; i < file.size(); ++i) file[i] = static_cast<char>(0xFF - i % 7);
    test::write_file(dir / "Game.out", file);
    EXPECT_THROW(decompress_image(dir / "Game.out", dir / "Back.iso", {}), Error);
    EXPECT_FALSE(fs::exists(dir / "Back.iso"));
    EXPECT_FALSE(fs::exists(dir / "Back.iso.tstmp"));
  }
}

// `layout_align` picks the shift for the worst case: header, index and every block stored plain.
// With 2048-byte blocks, 2 GiB − 8 MiB gives about 2 GiB − 4 MiB in all, which fits in 31 bits. At
// 2 GiB − 2 MiB the index alone is close to 4 MiB, which pushes the total past 2^31 and gives a
// shift of 1.
TEST(CsoWriteAlign, LaidOutForTheWorstCaseAndNamedForTheResult) {
  struct LayoutCase {
    std::uint64_t total;
    std::uint32_t block;
    unsigned align;
  };
  const std::uint64_t GiB = 1ull << 30;
  const std::vector<LayoutCase> layouts = {
      {0, BLOCK, 0},
      {GiB, BLOCK, 0},
      {2 * GiB - 8 * 1024 * 1024, BLOCK, 0},  // index and all blocks plain still fit
      {2 * GiB - 2 * 1024 * 1024, BLOCK, 1},  // the index tips it over
      {2 * GiB, BLOCK, 1},
      {4 * GiB - 8 * 1024 * 1024, BLOCK, 1},
      {4 * GiB, BLOCK, 2},
      {4 * GiB, 16384, 2},
      {8 * GiB, BLOCK, 3},
  };
  for (const auto& c : layouts) {
    EXPECT_EQ(detail::layout_align(c.total, c.block), c.align) << c.total << " / " << c.block;
  }
  struct HeaderCase {
    std::uint64_t end;
    unsigned layout;
    unsigned align;
  };
  // `header_align` gives the smallest shift that brings the end position down to 0x7FFFFFFF or
  // below: 0x100000000 shifted by 1 is still 0x80000000, so it needs 2.
  const std::vector<HeaderCase> headers = {
      {0x7FFFFFFF, 2, 0},   // the last position that fits without a shift
      {0x80000000, 2, 1},   // one more needs one
      {0x100000000, 3, 2},  // 4 GiB
      {0x7FFFFFFF * 4ull, 2, 2},
  };
  for (const auto& c : headers) {
    EXPECT_EQ(detail::header_align(c.end, c.layout), c.align) << c.end << " / " << c.layout;
  }
}

}  // namespace
}  // namespace tess::psp::cso
