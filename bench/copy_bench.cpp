// Times one run of the copy engine, for bench/copy_bench.sh to set beside the standard
// tools. Prints one line: "<mode> seconds=<s> idle_rss_kib=<k> peak_rss_kib=<k>".
//
//   copy_bench copy <src> <dst> [--verify]
//   copy_bench merge <src_dir> <dst_dir>
//   copy_bench hash <file>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "psp/transfer.hpp"

namespace {

// Reports the peak resident set size reached so far, not the current one, so a later reading can
// only be equal or higher.
long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
#ifdef __APPLE__
  return ru.ru_maxrss / 1024;  // bytes there
#else
  return ru.ru_maxrss;
#endif
}

int usage() {
  std::fprintf(stderr,
               "usage: copy_bench copy <src> <dst> [--verify]\n"
               "       copy_bench merge <src_dir> <dst_dir>\n"
               "       copy_bench hash <file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  // Copy and merge need a source and a destination; hash needs only the file.
  if (mode != "hash" && argc < 4) return usage();
  const bool verify = argc > 4 && std::strcmp(argv[4], "--verify") == 0;
  if (mode != "copy" && mode != "merge" && mode != "hash") return usage();

  namespace transfer = tess::psp::transfer;
  // The peak before any transfer work, printed beside the final peak so the growth from the
  // operation can be read off.
  const long idle = max_rss_kib();
  std::uint64_t callbacks = 0;
  // The arguments are ignored; counting the calls shows how often the engine reports progress.
  auto progress = [&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) { ++callbacks; };
  const auto start = std::chrono::steady_clock::now();
  try {
    if (mode == "copy") {
      transfer::copy_file(argv[2], argv[3], progress, verify);
    } else if (mode == "merge") {
      transfer::merge_tree(argv[2], argv[3], progress);
    } else {
      // The digest goes to stderr so that stdout carries only the one result line.
      std::fprintf(stderr, "%s\n", transfer::sha256(argv[2]).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "copy_bench: %s\n", e.what());
    return 1;
  }
  // Timed from just before the try, so the measurement covers only the chosen operation, including
  // any verify or hashing inside it.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s%s seconds=%.3f idle_rss_kib=%ld peak_rss_kib=%ld callbacks=%llu\n", mode.c_str(),
              verify ? "+verify" : "", seconds, idle, max_rss_kib(),
              static_cast<unsigned long long>(callbacks));
  return 0;
}
