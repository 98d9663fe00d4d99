// Card imaging against the standard tools: capture a card into a card image and apply the
// image onto a fresh card, side by side with `cp -a` of the same tree followed by `sync`,
// on one file system, in alternating rounds.
//
//   clone_bench <folder> [rounds=3] [mib=2048] [files=3000]
//
// <folder> is created if needed and must lie on the file system under test; everything the
// benchmark writes stays inside it and is removed at the end. The card holds four large
// game images (half the bytes) and many small files of varied size (the other half), in
// nested folders, like a prepared card. Before every timed step an untimed `sync` settles
// what earlier steps left dirty, so each step pays for its own writes only. The last column
// copies the card once more with transfer::merge_tree, which flushes in groups, to show how
// much of the difference is the flush of every single file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "psp/clone.hpp"
#include "psp/transfer.hpp"

namespace fs = std::filesystem;
using tess::platform::ProcessOptions;
using tess::platform::run_process;

namespace {

void run(std::vector<std::string> argv) {
  ProcessOptions opts{.argv = std::move(argv)};
  auto r = run_process(opts);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", opts.argv[0].c_str(), r.status, r.err.c_str());
    std::exit(1);
  }
}

double seconds_of(auto&& step) {
  run({"sync"});
  auto t0 = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes the card: four images of a quarter of half the bytes each, and `files - 4` small
// files sharing the other half, sizes drawn at random around their mean.
std::uint64_t make_card(const fs::path& card, std::uint64_t bytes, int files) {
  std::mt19937_64 rng(42);
  std::vector<char> block(1 << 20);
  auto fill = [&](const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      std::exit(1);
    }
    while (size > 0) {
      auto* words = reinterpret_cast<std::uint64_t*>(block.data());
      for (std::size_t i = 0; i < block.size() / 8; i += 64) words[i] = rng();
      std::size_t n = std::min<std::uint64_t>(size, block.size());
      std::fwrite(block.data(), 1, n, f);
      size -= n;
    }
    std::fclose(f);
  };
  std::uint64_t written = 0;
  std::uint64_t big = bytes / 8;
  for (int i = 0; i < 4; ++i) {
    fill(card / "ISO" / ("game" + std::to_string(i) + ".iso"), big);
    written += big;
  }
  int small = files - 4;
  std::uint64_t left = bytes - written;
  std::uniform_real_distribution<double> spread(0.1, 1.9);
  for (int i = 0; i < small; ++i) {
    std::uint64_t size =
        i == small - 1
            ? left
            : std::min<std::uint64_t>(
                  left, static_cast<std::uint64_t>(spread(rng) * double(left) / (small - i)));
    fs::path dir = card / "PSP" / ("D" + std::to_string(i % 40)) / ("S" + std::to_string(i % 7));
    fill(dir / ("f" + std::to_string(i) + ".bin"), size);
    written += size;
    left -= size;
  }
  return written;
}

// The machine is shared and noisy: the median of the per-round ratios is the figure to read.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [rounds] [mib] [files]\n", argv[0]);
    return 2;
  }
  fs::path root = fs::absolute(argv[1]) / "clone-bench";
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::uint64_t bytes = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2048) << 20;
  int files = argc > 4 ? std::atoi(argv[4]) : 3000;

  fs::remove_all(root);
  fs::path card = root / "card";
  fs::path home = root / "home";
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  std::uint64_t made = make_card(card, bytes, files);
  std::printf("card: %d files, %.1f MiB, in %s\n", files, made / 1048576.0, root.c_str());
  std::printf("%-6s %10s %10s %10s %10s %10s %10s %10s\n", "round", "capture", "cp+sync", "ratio",
              "apply", "cp+sync", "ratio", "merge_tree");

  double sum_ours = 0, sum_theirs = 0;
  std::vector<double> capture_ratios, apply_ratios, pair_ratios;
  for (int r = 1; r <= rounds; ++r) {
    // Odd rounds time ours first, even rounds the tools first.
    double capture = 0, cp1 = 0, apply = 0, cp2 = 0;
    auto ours_capture = [&] {
      capture = seconds_of([&] { tess::psp::clone::capture(card.string(), "bench"); });
    };
    auto tools_capture = [&] {
      cp1 = seconds_of([&] {
        run({"cp", "-a", card.string(), (root / "cp-image").string()});
        run({"sync"});
      });
    };
    auto ours_apply = [&] {
      fs::create_directories(root / "card2");
      apply = seconds_of([&] { tess::psp::clone::apply("bench", (root / "card2").string()); });
    };
    auto tools_apply = [&] {
      cp2 = seconds_of([&] {
        run({"cp", "-a", (root / "cp-image").string(), (root / "card3").string()});
        run({"sync"});
      });
    };
    // Each pair is removed before the other runs, which keeps at most three trees on the
    // file system (tmpfs lives in memory).
    auto ours = [&] {
      ours_capture(), ours_apply();
      for (auto* p : {"home/.tessarine", "card2"}) fs::remove_all(root / p);
    };
    auto tools = [&] {
      tools_capture(), tools_apply();
      for (auto* p : {"cp-image", "card3"}) fs::remove_all(root / p);
    };
    // Where the time goes: the same tree through merge_tree, whose copies are flushed to
    // stable storage in groups rather than one file at a time.
    double merge = 0;
    auto grouped = [&] {
      merge = seconds_of([&] { tess::psp::transfer::merge_tree(card, root / "merged"); });
      fs::remove_all(root / "merged");
    };
    if (r % 2) {
      ours(), tools(), grouped();
    } else {
      grouped(), tools(), ours();
    }
    std::printf("%-6d %9.2fs %9.2fs %10.2f %9.2fs %9.2fs %10.2f %9.2fs\n", r, capture, cp1,
                capture / cp1, apply, cp2, apply / cp2, merge);
    std::fflush(stdout);
    capture_ratios.push_back(capture / cp1);
    apply_ratios.push_back(apply / cp2);
    pair_ratios.push_back((capture + apply) / (cp1 + cp2));
    sum_ours += capture + apply;
    sum_theirs += cp1 + cp2;
  }
  std::printf("total: capture+apply %.2fs, cp -a + sync twice %.2fs, ratio %.2f\n", sum_ours,
              sum_theirs, sum_ours / sum_theirs);
  std::printf("median ratios: capture %.2f, apply %.2f, capture+apply %.2f\n",
              median(capture_ratios), median(apply_ratios), median(pair_ratios));
  fs::remove_all(root);
  return 0;
}
