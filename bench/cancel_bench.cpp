// How long a cancel takes: from POST /api/job/<id>/cancel to the job's end ("cancelled",
// its clean-up done), over several runs of each kind of wait a job can be in:
//
//   copy     a game being copied (the copy loop between chunks)
//   verify   a game whose copy is being verified (hashing, or the flush before it)
//   maxcso   a compressor that never finishes and ends on SIGTERM
//   pops     a PS1 converter that hangs and ignores SIGTERM (so it takes the SIGKILL that
//            follows the grace period)
//
//   cancel_bench [runs] [game MiB]     (defaults: 5 runs, 512 MiB)
// Prints one line per kind: "<kind> runs=<n> min_ms=<x> median_ms=<y> max_ms=<z>".
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "psp/config.hpp"
#include "server/jobs.hpp"
#include "support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = 120s) {
  auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Kind {
  const char* name;
  std::function<std::string()> start;                         // starts the job, returns its id
  std::function<bool(const tess::server::JobFields&)> ready;  // the state to cancel in
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 512;

  tess::test::TempDir dir;
  const fs::path tools = dir / "tools";
  tess::test::write_script(tools / "maxcso", "printf '1%%\\r'\nexec sleep 1000\n");
  tess::test::write_script(tools / "pops", "trap '' TERM\necho started\nexec sleep 1000\n");
  tess::test::ScopedEnv path("PATH", tools.string() + ":" + std::getenv("PATH"));
  tess::test::TestServer server;
  tess::psp::config::save({{"pops_bin", (tools / "pops").string()}});

  const fs::path game = dir / "game.iso";
  {
    std::string block(1 << 20, 'g');
    std::FILE* f = std::fopen(game.c_str(), "wb");
    for (std::size_t i = 0; i < mib; ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  const fs::path card = dir / "CARD";
  auto transfer = [&](bool verify, bool compress) {
    fs::remove_all(card);
    auto res = server.post("/api/transfer", json::object{{"card", card.string()},
                                                         {"paths", json::array{game.string()}},
                                                         {"compress", compress},
                                                         {"verify", verify},
                                                         {"skip_existing", false}});
    return std::string(res.json().at("job_id").as_string());
  };
  auto done_of = [](const tess::server::JobFields& f) {
    return f.overall_done.to_number<double>();
  };
  const double total = static_cast<double>(mib) * (1 << 20);

  std::vector<Kind> kinds = {
      {"copy", [&] { return transfer(false, false); },
       [&](const tess::server::JobFields& f) { return done_of(f) > 0; }},
      {"verify", [&] { return transfer(true, false); },
       [&](const tess::server::JobFields& f) { return done_of(f) >= total; }},
      {"maxcso", [&] { return transfer(false, true); },
       [](const tess::server::JobFields& f) { return f.current_pct == 1.0; }},
      {"pops",
       [&] {
         fs::path image = tess::test::write_file(dir / "ps1" / "a.bin", "x");
         auto res = server.post(
             "/api/ps1/convert",
             json::object{{"card", card.string()}, {"paths", json::array{image.string()}}});
         return std::string(res.json().at("job_id").as_string());
       },
       // The converter writes nothing the job shows; wait until it has had time to start.
       [](const tess::server::JobFields& f) { return !f.current_name.empty(); }},
  };

  for (const Kind& kind : kinds) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      std::string id = kind.start();
      auto job = tess::server::find_job(id);
      if (!job || !wait_for([&] { return kind.ready(job->snapshot()); })) {
        std::fprintf(stderr, "%s: the job never reached the state to cancel in\n", kind.name);
        return 1;
      }
      if (std::string(kind.name) == "pops") std::this_thread::sleep_for(200ms);
      auto t0 = Clock::now();
      auto answer = server.post("/api/job/" + id + "/cancel", json::object());
      bool ended = job->wait_ended(Clock::now() + 60s);
      auto t1 = Clock::now();
      if (answer.status != 200 || !ended || job->snapshot().status != "cancelled") {
        std::fprintf(stderr, "%s: cancel answered %u, status %s\n", kind.name, answer.status,
                     job->snapshot().status.c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s runs=%d min_ms=%.1f median_ms=%.1f max_ms=%.1f\n", kind.name, runs, ms.front(),
                ms[ms.size() / 2], ms.back());
  }
  return 0;
}
