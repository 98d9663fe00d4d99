// Times one run of the built-in compressor, for bench/cso_write_bench.sh to set beside maxcso.
// Prints one line: "<mode> seconds=<s> cpu=<s> size=<bytes> idle_rss_kib=<k> peak_rss_kib=<k>"
// (cpu: user and system time of every thread), and for a stopped run "stop_ms=<ms>", the time
// from the stop request to the end of the call.
//
//   cso_write_bench compress <iso> <out> [--threads=N] [--block=N] [--zso] [--stop-at=BYTES]
//   cso_write_bench decompress <image> <iso>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/stop.hpp"
#include "psp/cso_write.hpp"

namespace {

long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
#ifdef __APPLE__
  return ru.ru_maxrss / 1024;  // bytes there
#else
  return ru.ru_maxrss;
#endif
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int usage() {
  std::fprintf(stderr,
               "usage: cso_write_bench compress <iso> <out> [--threads=N] [--block=N] [--zso]"
               " [--stop-at=BYTES]\n"
               "       cso_write_bench decompress <image> <iso>\n");
  return 2;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  if (mode != "compress" && mode != "decompress") return usage();
  namespace cso = tess::psp::cso;

  cso::WriteOptions options;
  std::optional<std::uint64_t> stop_at;
  for (int i = 4; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--threads=")) {
      options.threads = static_cast<unsigned>(std::stoul(std::string(arg.substr(10))));
    } else if (arg.starts_with("--block=")) {
      options.block = static_cast<std::uint32_t>(std::stoul(std::string(arg.substr(8))));
    } else if (arg == "--zso") {
      options.format = cso::Format::zso;
    } else if (arg.starts_with("--stop-at=")) {
      stop_at = std::stoull(std::string(arg.substr(10)));
    } else {
      return usage();
    }
  }

  const long idle = max_rss_kib();
  // A stop asked for from another thread, as a job's stop comes, once the progress passes
  // `stop_at`.
  std::stop_source stop;
  std::atomic<std::uint64_t> done = 0;
  std::atomic<bool> finished = false;
  Clock::time_point stop_time{};
  std::jthread stopper;
  if (stop_at) {
    stopper = std::jthread([&] {
      while (!finished && done.load() < *stop_at)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stop_time = Clock::now();
      stop.request_stop();
    });
  }
  options.progress = [&](std::uint64_t d) { done = d; };
  options.stop = stop.get_token();

  const double cpu_at_start = cpu_seconds();
  const auto start = Clock::now();
  std::uint64_t size = 0;
  bool stopped = false;
  try {
    if (mode == "compress") {
      size = cso::compress_image(argv[2], argv[3], options).out_size;
    } else {
      cso::decompress_image(argv[2], argv[3], {.progress = options.progress, .stop = options.stop});
      size = std::filesystem::file_size(argv[3]);
    }
  } catch (const tess::Cancelled&) {
    stopped = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cso_write_bench: %s\n", e.what());
    return 1;
  }
  const auto end = Clock::now();
  finished = true;
  if (stopper.joinable()) stopper.join();
  std::printf("%s seconds=%.3f cpu=%.3f size=%llu idle_rss_kib=%ld peak_rss_kib=%ld", mode.c_str(),
              seconds_since(start), cpu_seconds() - cpu_at_start,
              static_cast<unsigned long long>(size), idle, max_rss_kib());
  if (stopped) {
    std::printf(" stop_ms=%.1f",
                std::chrono::duration<double, std::milli>(end - stop_time).count());
  }
  std::printf("\n");
  return 0;
}
