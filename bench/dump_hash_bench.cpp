// The dump check's hashing beside the standard tools (bench/dump_hash_bench.sh runs them side
// by side). Subcommands:
//   make-image OUT MIB            game-like data that deflates to about a third
//   make-cso ISO OUT              a CSO of 2 KiB blocks, as dumps are compressed
//   hash FILE [--md5]             the dump check's one read: CRC-32 and SHA-1 (and MD5)
//   decompress CSO OUT            the ISO a CSO holds, written out (a baseline's first step)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "../tests/support/cso_writer.hpp"
#include "psp/cso_read.hpp"
#include "psp/dump_hash.hpp"
#include "psp/work.hpp"

namespace {

struct NoWork final : tess::psp::Work {
  std::stop_source stop;
  std::stop_token stop_token() const override { return stop.get_token(); }
  void plan(std::uint64_t, std::uint64_t) override {}
  void phase(std::string) override {}
  void item(std::string, std::uint64_t) override {}
  void advance(double, bool) override {}
  void item_done() override {}
  void log(std::string) override {}
  void keep(boost::json::value) override {}
};

int make_image(const char* out, std::size_t mib) {
  static const char* words[] = {"PSP_GAME ", "texture ", "model ",   "\x00\x00\x00\x00",
                                "sound ",    "level ",   "0123456 ", "\xff\xfe\x10"};
  std::mt19937 rng(42);
  std::ofstream f(out, std::ios::binary);
  std::string s;
  for (std::size_t written = 0; written < mib << 20;) {
    s.clear();
    while (s.size() < (1u << 20)) {
      if (rng() % 4 == 0) {
        s += static_cast<char>(rng());
      } else {
        s += words[rng() % 8];
      }
    }
    s.resize(1u << 20);
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
    written += s.size();
  }
  return f ? 0 : 1;
}

std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int make_cso(const char* iso, const char* out) {
  std::string cso = tess::test::make_cso(slurp(iso));
  std::ofstream f(out, std::ios::binary);
  f.write(cso.data(), static_cast<std::streamsize>(cso.size()));
  return f ? 0 : 1;
}

int hash(const char* file, bool md5) {
  NoWork work;
  tess::psp::dump_hash::ImageHash h = tess::psp::dump_hash::hash_image(file, {.md5 = md5}, work);
  std::printf("%s  %s  %s  %llu\n", h.digests.crc32.c_str(), h.digests.sha1.c_str(),
              h.digests.md5 ? h.digests.md5->c_str() : "-",
              static_cast<unsigned long long>(h.image_size));
  return 0;
}

int decompress(const char* cso, const char* out) {
  tess::psp::CsoReader r(cso);
  std::FILE* f = std::fopen(out, "wb");
  if (!f) return 1;
  for (;;) {
    std::string chunk = r.read(1 << 20);
    if (chunk.empty()) break;
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) return 1;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "make-image") == 0) {
    return make_image(argv[2], std::stoul(argv[3]));
  }
  if (argc >= 4 && std::strcmp(argv[1], "make-cso") == 0) return make_cso(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "hash") == 0) {
    return hash(argv[2], argc >= 4 && std::strcmp(argv[3], "--md5") == 0);
  }
  if (argc >= 4 && std::strcmp(argv[1], "decompress") == 0) return decompress(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: dump_hash_bench make-image OUT MIB | make-cso ISO OUT | hash FILE [--md5] |"
               " decompress CSO OUT\n");
  return 2;
}
