// Library scan speed, measured side by side in one run:
//  1. GET /api/library on a folder of 2000 CSO game images of 64 MiB (sparse files): the
//     first scan (no cache file, every image opened) against the second (unchanged folder,
//     answered from the cache).
//  2. A first scan of 500 CSO images of 64 MiB each (sparse files): images per second, and
//     the number of CSO blocks inflated per image.
//
// Blocks are counted by wrapping zlib's inflate set-up calls, which the CSO reader makes
// once per block that it decodes; a scan that opens no image inflates nothing.
//
// Usage: library_bench [--games N] [--game-mib N] [--images N] [--image-mib N] [--repeat N]
// (--game-mib 0: the listing's images are the bare game ISO, a few hundred KiB, compressed)
#include <dlfcn.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "psp/library.hpp"
#include "support/cso_writer.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace {

std::atomic<long> inflate_inits{0};
std::atomic<long> inflate_resets{0};
// zlib's own set-up resets the stream it builds; that reset is no block of its own.
thread_local bool in_init = false;

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int inflateInit2_(z_streamp strm, int window_bits, const char* version, int stream_size) {
  using Fn = int (*)(z_streamp, int, const char*, int);
  static Fn fn = real<Fn>("inflateInit2_");
  inflate_inits.fetch_add(1, std::memory_order_relaxed);
  in_init = true;
  int rc = fn(strm, window_bits, version, stream_size);
  in_init = false;
  return rc;
}

int inflateInit_(z_streamp strm, const char* version, int stream_size) {
  using Fn = int (*)(z_streamp, const char*, int);
  static Fn fn = real<Fn>("inflateInit_");
  inflate_inits.fetch_add(1, std::memory_order_relaxed);
  in_init = true;
  int rc = fn(strm, version, stream_size);
  in_init = false;
  return rc;
}

int inflateReset(z_streamp strm) {
  using Fn = int (*)(z_streamp);
  static Fn fn = real<Fn>("inflateReset");
  if (!in_init) inflate_resets.fetch_add(1, std::memory_order_relaxed);
  return fn(strm);
}

int inflateReset2(z_streamp strm, int window_bits) {
  using Fn = int (*)(z_streamp, int);
  static Fn fn = real<Fn>("inflateReset2");
  if (!in_init) inflate_resets.fetch_add(1, std::memory_order_relaxed);
  return fn(strm, window_bits);
}

}  // extern "C"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using tess::test::TempDir;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU time of the whole process (the in-process server's threads included): on a shared,
// overloaded machine it shows the work done apart from the time spent waiting for a core.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long inflated() { return inflate_inits.load() + inflate_resets.load(); }

// One game image in which the title and id differ per copy: the template's placeholders
// are overwritten with the copy's number.
struct Template {
  std::string iso;
  std::size_t title_at = 0;
  std::size_t id_at = 0;

  explicit Template(const fs::path& work) {
    iso = tess::test::make_game_iso(work, "Bench Game @@@@@", "BNCH%%%%%");
    title_at = iso.find("@@@@@");
    id_at = iso.find("%%%%%");
    if (title_at == std::string::npos || id_at == std::string::npos) {
      std::fprintf(stderr, "placeholders not found in the template image\n");
      std::exit(1);
    }
  }

  std::string numbered(int n) const {
    char digits[6];
    std::snprintf(digits, sizeof digits, "%05d", n);
    std::string out = iso;
    out.replace(title_at, 5, digits);
    out.replace(id_at, 5, digits);
    return out;
  }
};

int arg_int(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

void bench_cached_listing(const Template& tpl, const fs::path& root, int games, int mib,
                          int repeat) {
  fs::path lib = root / "scan-lib";
  fs::create_directories(lib);
  std::uint64_t bytes = 0;
  for (int i = 0; i < games; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "game-%05d.cso", i);
    if (mib > 0) {
      tess::test::write_sparse_cso(lib / name, tpl.numbered(i), std::uint64_t(mib) << 20);
    } else {
      tess::test::write_file(lib / name, tess::test::make_cso(tpl.numbered(i)));
    }
    bytes += fs::file_size(lib / name);
  }
  std::printf("listing: %d CSO images of %.1f KiB (%s), in %s\n", games,
              static_cast<double>(bytes) / games / 1024,
              mib > 0 ? "sparse files" : "the bare ISO, compressed", lib.c_str());

  tess::test::TestServer server;
  if (server.post("/api/config", {{"library_dir", lib.string()}}).status != 200) {
    std::fprintf(stderr, "cannot set library_dir\n");
    std::exit(1);
  }
  tess::test::HttpClient client = server.client();

  auto timed_get = [&](long& blocks, double& cpu) {
    long before = inflated();
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    auto res = client.get("/api/library");
    double t = seconds_since(t0);
    cpu = cpu_seconds() - cpu0;
    blocks = inflated() - before;
    json::value v = res.json();
    const auto& list = v.at("games").as_array();
    if (res.status != 200 || list.size() != static_cast<std::size_t>(games) ||
        list[1].at("title") != "Bench Game 00001" || list[1].at("game_id") != "BNCH00001") {
      std::fprintf(stderr, "unexpected listing (status %u)\n", res.status);
      std::exit(1);
    }
    return t;
  };

  // Rounds of a first scan (the cache file deleted, so every image is opened) and a second
  // one right after it, so that both see the same load on a shared machine.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> first, second, first_cpu, second_cpu;
  long first_blocks = 0, second_blocks = 0;
  for (int r = 0; r < repeat; ++r) {
    fs::remove(lib / tess::psp::library::CACHE_NAME);
    long b = 0;
    double cpu = 0;
    first.push_back(timed_get(b, cpu));
    first_cpu.push_back(cpu);
    first_blocks += b;
    second.push_back(timed_get(b, cpu));
    second_cpu.push_back(cpu);
    second_blocks += b;
  }
  std::printf("  medians of %d rounds      wall ms   CPU ms   blocks inflated per image\n", repeat);
  std::printf("  first GET (no cache)   %9.1f %8.1f   %.1f\n", median(first) * 1000,
              median(first_cpu) * 1000,
              static_cast<double>(first_blocks) / (static_cast<double>(repeat) * games));
  std::printf("  second GET (unchanged) %9.1f %8.1f   %.1f\n", median(second) * 1000,
              median(second_cpu) * 1000,
              static_cast<double>(second_blocks) / (static_cast<double>(repeat) * games));
  // The target is on the time the answer takes (wall). CPU time is shown beside it: the
  // second scan reads file status on several threads, which costs more CPU than it takes
  // time on a machine with cores to spare.
  std::printf("  second / first: wall 1/%.1f (target: below 1/20), CPU 1/%.1f\n",
              median(first) / median(second), median(first_cpu) / median(second_cpu));
}

void bench_first_scan(const Template& tpl, const fs::path& root, int images, int mib) {
  fs::path lib = root / "big-lib";
  fs::create_directories(lib);
  std::uint64_t total = static_cast<std::uint64_t>(mib) * 1024 * 1024;
  for (int i = 0; i < images; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "image-%04d.cso", i);
    tess::test::write_sparse_cso(lib / name, tpl.numbered(i), total);
  }
  std::printf(
      "first scan: %d CSO images of %d MiB (%.1f MiB files, sparse), %zu of the "
      "%llu blocks of each hold data\n",
      images, mib, static_cast<double>(fs::file_size(lib / "image-0000.cso")) / (1024 * 1024),
      (tpl.iso.size() + 2047) / 2048, static_cast<unsigned long long>(total / 2048));

  long before = inflated();
  auto t0 = Clock::now();
  auto entries = tess::psp::library::scan_library(lib.string());
  double t = seconds_since(t0);
  long blocks = inflated() - before;
  char last_title[32];
  std::snprintf(last_title, sizeof last_title, "Bench Game %05d", images - 1);
  if (entries.size() != static_cast<std::size_t>(images) || entries.back().title != last_title) {
    std::fprintf(stderr, "unexpected scan result\n");
    std::exit(1);
  }
  std::printf("  %8.1f ms, %.0f images/s, %.1f blocks inflated per image (%ld in all)\n", t * 1000,
              images / t, static_cast<double>(blocks) / images, blocks);
}

}  // namespace

int main(int argc, char** argv) {
  int games = arg_int(argc, argv, "--games", 2000);
  int images = arg_int(argc, argv, "--images", 500);
  int game_mib = arg_int(argc, argv, "--game-mib", 64);
  int mib = arg_int(argc, argv, "--image-mib", 64);
  int repeat = std::max(1, arg_int(argc, argv, "--repeat", 5));
  TempDir root;
  Template tpl(root / "work");
  bench_cached_listing(tpl, root.path(), games, game_mib, repeat);
  bench_first_scan(tpl, root.path(), images, mib);
  return 0;
}
