// Sequential read of a whole CSO image through CsoReader against inflating the same blocks
// directly with zlib in a tight loop (the format's limit on one core), side by side in one
// run. Usage: cso_read_bench [MiB of image, default 64] [rounds, default 5]
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "../tests/support/cso_writer.hpp"
#include "psp/cso_read.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Text-like data that deflates to roughly a third, as game data often does.
std::string make_image(std::size_t bytes) {
  static const char* words[] = {"PSP_GAME ", "texture ", "model ",   "\x00\x00\x00\x00",
                                "sound ",    "level ",   "0123456 ", "\xff\xfe\x10"};
  std::mt19937 rng(42);
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    if (rng() % 4 == 0) {
      s += static_cast<char>(rng());
    } else {
      s += words[rng() % 8];
    }
  }
  s.resize(bytes);
  return s;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// The baseline: the file already in memory, one reused raw inflater, every block inflated
// into one output buffer.
double direct_inflate(const std::string& file, std::uint32_t block, std::uint64_t nblocks,
                      std::uint64_t& checksum) {
  z_stream zs{};
  inflateInit2(&zs, -MAX_WBITS);
  std::string out(block, '\0');
  auto t0 = Clock::now();
  for (std::uint64_t b = 0; b < nblocks; ++b) {
    std::uint32_t e = le32(file, 24 + 4 * b);
    std::uint32_t next = le32(file, 24 + 4 * (b + 1)) & 0x7FFFFFFF;
    std::uint32_t start = e & 0x7FFFFFFF;
    inflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()) + start);
    zs.avail_in = next - start;
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = block;
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    checksum += static_cast<unsigned char>(out[b % block]);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  inflateEnd(&zs);
  return secs;
}

double through_reader(const std::filesystem::path& path, std::uint64_t& checksum) {
  auto t0 = Clock::now();
  tess::psp::CsoReader r(path);
  std::uint64_t got = 0;
  for (;;) {
    std::string chunk = r.read(1 << 20);
    if (chunk.empty()) break;
    checksum += static_cast<unsigned char>(chunk[got % chunk.size()]);
    got += chunk.size();
  }
  if (got != r.total()) std::abort();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint32_t block = 2048;
  std::string image = make_image(mib << 20);
  std::string file = tess::test::make_cso(image);
  auto path = std::filesystem::temp_directory_path() /
              ("cso_read_bench." + std::to_string(::getpid()) + ".cso");
  std::ofstream(path, std::ios::binary)
      .write(file.data(), static_cast<std::streamsize>(file.size()));
  const std::uint64_t nblocks = image.size() / block;

  std::printf("image %zu MiB, CSO %.1f MiB, block %u, %d rounds (best of each)\n", mib,
              file.size() / 1048576.0, block, rounds);
  double best_direct = 1e9, best_reader = 1e9;
  std::uint64_t sum = 0;
  for (int i = 0; i < rounds; ++i) {
    // Alternate, so that noise from other work on the machine falls on both alike.
    best_direct = std::min(best_direct, direct_inflate(file, block, nblocks, sum));
    best_reader = std::min(best_reader, through_reader(path, sum));
  }
  std::filesystem::remove(path);
  double mb = image.size() / 1048576.0;
  std::printf("direct zlib inflate : %8.1f MiB/s (%.3f s)\n", mb / best_direct, best_direct);
  std::printf("CsoReader::read     : %8.1f MiB/s (%.3f s)\n", mb / best_reader, best_reader);
  std::printf("ratio reader/direct : %.3f   (checksum %llu)\n", best_direct / best_reader,
              static_cast<unsigned long long>(sum));
  return 0;
}
