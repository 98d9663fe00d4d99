// Reading a card: GET /api/card on a card folder of 200 game images (100 ISO of 1 GiB and
// 100 CSO of 64 MiB, sparse files, each with its own title and id) and 100 game folders
// with an EBOOT.PBP, measured over several rounds. Reports the answer's time and how many
// bytes were read to make it: the bytes the disc readers delivered from the images and the
// PBP files (the reader's own counts, from an in-process read of the same card), and the
// bytes the whole process read through read() calls while one GET was answered
// (/proc/self/io "rchar", which also counts the CSO indexes and the request itself).
//
// Usage: card_bench [--images N] [--pbps N] [--repeat N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "psp/card_contents.hpp"
#include "support/cso_writer.hpp"
#include "support/library_fixtures.hpp"
#include "support/pbp_builder.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The bytes this process has read through read() calls so far; -1 where it cannot tell.
long long rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string numbered(const std::string& tmpl, std::size_t title_at, std::size_t id_at, int n) {
  char digits[6];
  std::snprintf(digits, sizeof digits, "%05d", n);
  std::string out = tmpl;
  out.replace(title_at, 5, digits);
  out.replace(id_at, 5, digits);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int images = arg_int(argc, argv, "--images", 200);
  const int pbps = arg_int(argc, argv, "--pbps", 100);
  const int repeat = std::max(1, arg_int(argc, argv, "--repeat", 7));
  tess::test::TempDir tmp;
  const fs::path card = tmp / "card";

  const std::string iso = tess::test::make_game_iso(tmp / "work", "Card Game @@@@@", "CARD%%%%%");
  const std::size_t title_at = iso.find("@@@@@");
  const std::size_t id_at = iso.find("%%%%%");
  if (title_at == std::string::npos || id_at == std::string::npos) {
    std::fprintf(stderr, "placeholders not found in the template image\n");
    return 1;
  }
  std::uint64_t image_bytes = 0;
  for (int i = 0; i < images; ++i) {
    char name[64];
    std::string game = numbered(iso, title_at, id_at, i);
    if (i % 2 == 0) {
      std::snprintf(name, sizeof name, "game-%05d.iso", i);
      fs::path p = card / "ISO" / name;
      tess::test::write_file(p, game);
      fs::resize_file(p, 1ull << 30);
      image_bytes += 1ull << 30;
    } else {
      std::snprintf(name, sizeof name, "game-%05d.cso", i);
      fs::path p = card / "ISO" / "CSO" / name;
      fs::create_directories(p.parent_path());
      tess::test::write_sparse_cso(p, game, 64ull << 20);
      image_bytes += fs::file_size(p);
    }
  }
  const std::string icon(6000, 'i');
  for (int i = 0; i < pbps; ++i) {
    char folder[32], title[32], id[16];
    std::snprintf(folder, sizeof folder, "HB%05d", i);
    std::snprintf(title, sizeof title, "Homebrew %05d", i);
    std::snprintf(id, sizeof id, "HOME%05d", i);
    tess::test::write_file(card / "PSP" / "GAME" / folder / "EBOOT.PBP",
                           tess::test::game_pbp(title, id, icon, std::string(200000, 'p')));
  }
  std::printf("card: %d images (%.1f GiB as files), %d EBOOT.PBP folders\n", images,
              static_cast<double>(image_bytes) / (1ull << 30), pbps);

  tess::psp::card_contents::ReadStats stats;
  auto direct = tess::psp::card_contents::read_card(card.string(), {.stats = &stats});
  if (direct.games.size() != static_cast<std::size_t>(images + pbps)) {
    std::fprintf(stderr, "unexpected listing: %zu games\n", direct.games.size());
    return 1;
  }

  tess::test::TestServer server;
  tess::test::HttpClient client(server.port());
  const std::string target = "/api/card?card=" + card.string();
  std::vector<double> wall, cpu;
  long long read_during = -1;
  std::size_t answer_bytes = 0;
  for (int round = 0; round < repeat; ++round) {
    long long r0 = rchar();
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    auto res = client.get(target);
    wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu.push_back(cpu_seconds() - c0);
    long long r1 = rchar();
    if (res.status != 200) {
      std::fprintf(stderr, "unexpected answer (status %u)\n", res.status);
      return 1;
    }
    answer_bytes = res.body.size();
    if (r0 >= 0 && r1 >= 0) read_during = r1 - r0;
  }
  std::printf("GET /api/card, medians of %d rounds: %.1f ms wall, %.1f ms CPU; answer %zu bytes\n",
              repeat, median(wall) * 1000, median(cpu) * 1000, answer_bytes);
  std::printf(
      "bytes read for one listing (reader counts): images %llu (%.1f KiB per image), "
      "PBP files %llu (%.1f KiB per PBP)\n",
      static_cast<unsigned long long>(stats.image_bytes),
      static_cast<double>(stats.image_bytes) / 1024 / images,
      static_cast<unsigned long long>(stats.pbp_bytes),
      static_cast<double>(stats.pbp_bytes) / 1024 / std::max(1, pbps));
  std::printf(
      "bytes read by the process during one GET (rchar): %lld; images hold %.1f GiB, "
      "read share 1/%.0f\n",
      read_during, static_cast<double>(image_bytes) / (1ull << 30),
      read_during > 0 ? static_cast<double>(image_bytes) / read_during : 0.0);
  return 0;
}
