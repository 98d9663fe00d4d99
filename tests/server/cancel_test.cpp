// Cancelling each kind of job part way: the record (status, error, log, result), the files
// on the card, in the image or in the library (nothing half-written, finished files whole,
// the current target as it was), and no child process left behind.
//
// Jobs are stopped at an exact point through the job's watch seam, which runs on the
// runner's thread after each change of the record; jobs that wait on an outside tool are
// cancelled from the test's thread once the tool is seen running.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "psp/clone.hpp"
#include "psp/config.hpp"
#include "psp/transfer.hpp"
#include "server/jobs.hpp"
#include "server/runner_clone.hpp"
#include "server/runner_ingest.hpp"
#include "server/runner_provision.hpp"
#include "server/runner_ps1.hpp"
#include "server/runner_recipe.hpp"
#include "server/runner_transfer.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using psp::transfer::CHUNK;
using test::ScopedEnv;
using test::TempDir;

// Two and a half chunks: a copy of it calls back three times.
const std::size_t GAME_SIZE = 2 * CHUNK + CHUNK / 2;

std::string content(char fill, std::size_t size = GAME_SIZE) { return std::string(size, fill); }

// Every temporary file below `dir`: a cancel must leave none.
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().string().ends_with(".tstmp")) out.push_back(e.path());
  }
  return out;
}

json::value record(const Job& job) { return to_json(job.snapshot()); }

// The end every cancelled job shares.
void expect_cancelled(const json::value& rec) {
  EXPECT_EQ(rec.at("status"), "cancelled") << json::serialize(rec);
  EXPECT_EQ(rec.at("error"), "Cancelled");
  ASSERT_FALSE(rec.at("log").as_array().empty());
  EXPECT_EQ(rec.at("log").as_array().back(), "Cancelled");
}

// Cancels the job from inside the runner the first time `when` holds for its record.
void cancel_when(Job& job, std::function<bool(const JobFields&)> when) {
  job.watch = [when = std::move(when)](Job& j) {
    if (when(j.snapshot())) j.cancel();
  };
}

std::uint64_t as_u64(const json::value& v) { return v.to_number<std::uint64_t>(); }
std::uint64_t done_of(const JobFields& f) { return as_u64(f.overall_done); }

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls until `ready` holds; false after a generous limit.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The pid a fake tool wrote, once the tool has replaced itself by its hanging command (so
// the pid is that of the child the runner started and now waits on).
pid_t hanging_pid(const fs::path& pid_file, const std::string& command) {
  pid_t pid = 0;
  bool seen = wait_until([&] {
    if (!fs::exists(pid_file)) return false;
    std::string text = test::read_file(pid_file);
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return argv0.ends_with(command);
  });
  return seen ? pid : 0;
}

class CancelTest : public ::testing::Test {
 protected:
  fs::path game(const std::string& name, char fill) {
    return test::write_file(dir_ / "games" / name, content(fill));
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  fs::path card_ = dir_ / "CARD";
};

TEST_F(CancelTest, TransferCopyKeepsFinishedGamesAndTheCurrentTargetAsItWas) {
  std::vector<std::string> games = {game("one.iso", 'a').string(), game("two.iso", 'b').string(),
                                    game("three.iso", 'c').string()};
  test::write_file(card_ / "ISO" / "two.iso", "what the card held before");

  auto job = new_job("transfer");
  // Mid-way through the second game: after its first chunk.
  cancel_when(*job, [](const JobFields& f) { return f.files_done == 1 && done_of(f) > GAME_SIZE; });
  run_job_frame(*job, [&](Job& j) { return run_transfer(j, card_, games, {}); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("files_done"), 1);
  EXPECT_EQ(rec.at("result"), (json::object{{"files", 1}, {"on_card", json::array{"one.iso"}}}));
  const auto& log = rec.at("log").as_array();
  EXPECT_EQ(log, (json::array{"copied one.iso", "Cancelled"}));
  EXPECT_EQ(test::read_file(card_ / "ISO" / "one.iso"), content('a'));
  EXPECT_EQ(test::read_file(card_ / "ISO" / "two.iso"), "what the card held before");
  EXPECT_FALSE(fs::exists(card_ / "ISO" / "three.iso"));
  EXPECT_TRUE(temporaries(card_).empty());
}

TEST_F(CancelTest, TransferWithVerificationDropsACopyStoppedAtItsLastChunk) {
  // The last chunk's report comes just before the verification pass: the copy is thrown
  // away, not verified and not put in place.
  std::vector<std::string> games = {game("one.iso", 'a').string()};
  test::write_file(card_ / "ISO" / "one.iso", "old");
  auto job = new_job("transfer");
  cancel_when(*job, [](const JobFields& f) { return done_of(f) == GAME_SIZE; });
  run_job_frame(*job, [&](Job& j) { return run_transfer(j, card_, games, {.verify = true}); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("log"), (json::array{"Cancelled"}));
  EXPECT_EQ(rec.at("result"), nullptr);  // nothing was finished
  EXPECT_EQ(test::read_file(card_ / "ISO" / "one.iso"), "old");
  EXPECT_TRUE(temporaries(card_).empty());
}

TEST_F(CancelTest, TransferBuiltInCompressionStopsMidImageAndLeavesNoPartialCso) {
  // Enough blocks for several of the writer's batches: a stop arrives between them.
  std::vector<std::string> games = {game("one.iso", 'a').string(), game("two.iso", 'b').string()};
  test::write_file(card_ / "ISO" / "two.cso", "what the card held before");
  auto job = new_job("transfer");
  cancel_when(*job, [](const JobFields& f) { return f.files_done == 1 && done_of(f) > GAME_SIZE; });
  run_job_frame(*job, [&](Job& j) {
    return run_transfer(j, card_, games, {.compress = true, .skip_existing = false});
  });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("result"), (json::object{{"files", 1}, {"on_card", json::array{"one.cso"}}}));
  EXPECT_TRUE(fs::exists(card_ / "ISO" / "one.cso"));
  EXPECT_EQ(test::read_file(card_ / "ISO" / "two.cso"), "what the card held before");
  EXPECT_TRUE(temporaries(card_).empty());
}

// A stand-in for maxcso that reports some progress, writes part of its output and then
// never finishes.
constexpr char HANGING_MAXCSO[] = R"sh(
printf 'x' > "$3"
printf '12.5%%\r'
echo $$ > "$(dirname "$0")/pid"
exec sleep 1000
)sh";

TEST_F(CancelTest, TransferCompressionEndsTheToolAndRemovesItsOutput) {
  fs::path tools = dir_ / "tools";
  test::write_script(tools / "maxcso", HANGING_MAXCSO);
  ScopedEnv path("PATH", tools.string() + ":" + std::getenv("PATH"));
  std::vector<std::string> games = {game("one.iso", 'a').string()};

  auto job = new_job("transfer");
  std::thread runner([&] {
    run_job_frame(*job, [&](Job& j) {
      return run_transfer(j, card_, games, {.compress = true, .compressor = {.maxcso = true}});
    });
  });
  pid_t pid = hanging_pid(tools / "pid", "sleep");
  bool progressed = wait_until([&] { return job->snapshot().current_pct == 12.5; });
  EXPECT_TRUE(job->cancel());
  runner.join();
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(progressed);

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(card_ / "ISO" / "one.cso"));
  EXPECT_TRUE(temporaries(card_).empty());
}

TEST_F(CancelTest, ProvisioningKeepsTheFilesCopiedBefore) {
  fs::path cfw = dir_ / "cfw";
  const std::vector<std::string> rels = {"PSP/GAME/a.bin", "SEPLUGINS/b.bin", "c.bin"};
  for (std::size_t i = 0; i < rels.size(); ++i) {
    test::write_file(cfw / rels[i], content(static_cast<char>('a' + i)));
    test::write_file(card_ / rels[i], "old");
  }
  auto job = new_job("provision");
  cancel_when(*job, [](const JobFields& f) { return done_of(f) > GAME_SIZE; });
  run_job_frame(*job, [&](Job& j) { return run_provision(j, card_.string(), cfw.string()); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  const json::object& result = rec.at("result").as_object();
  ASSERT_EQ(result.at("count"), 1);
  EXPECT_EQ(result.at("bytes"), GAME_SIZE);
  const std::string kept(result.at("copied").as_array()[0].as_string());
  for (std::size_t i = 0; i < rels.size(); ++i) {
    SCOPED_TRACE(rels[i]);
    EXPECT_EQ(test::read_file(card_ / rels[i]),
              rels[i] == kept ? content(static_cast<char>('a' + i)) : "old");
  }
  EXPECT_TRUE(temporaries(card_).empty());
}

TEST_F(CancelTest, RecipeBuildStopsInItsGamesPhase) {
  fs::path cfw = dir_ / "cfw";
  test::write_file(cfw / "PSP" / "fw.bin", "firmware");
  json::object recipe{
      {"id", "r1"},
      {"name", "Test"},
      {"cfw_dir", cfw.string()},
      {"game_paths", json::array{game("one.iso", 'a').string(), game("two.iso", 'b').string()}},
      {"compress", false}};
  fs::create_directories(card_);
  auto job = new_job("recipe");
  // During the second game: firmware and one game done, a chunk of the second written.
  cancel_when(*job,
              [](const JobFields& f) { return f.files_done == 2 && done_of(f) > GAME_SIZE + 8; });
  run_job_frame(*job, [&](Job& j) { return run_recipe(j, card_.string(), recipe); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("phase"), "Transferring games");
  EXPECT_EQ(rec.at("result"),
            (json::object{{"games", 1}, {"cfw_files", 1}, {"on_card", json::array{"one.iso"}}}));
  EXPECT_EQ(test::read_file(card_ / "PSP" / "fw.bin"), "firmware");
  EXPECT_EQ(test::read_file(card_ / "ISO" / "one.iso"), content('a'));
  EXPECT_FALSE(fs::exists(card_ / "ISO" / "two.iso"));
  EXPECT_TRUE(temporaries(card_).empty());
}

class CloneCancelTest : public CancelTest {
 protected:
  void fill_card(const fs::path& card, char fill) {
    for (const char* rel : {"PSP/GAME/a.bin", "ISO/b.iso", "c.bin"}) {
      test::write_file(card / rel, content(fill));
    }
  }
  // Cancels after the first chunk of the second file.
  static void cancel_in_second_file(Job& job) {
    cancel_when(job, [](const JobFields& f) { return done_of(f) > GAME_SIZE; });
  }
  fs::path image_ = dir_ / ".tessarine" / "card-images" / "Golden-card";
};

TEST_F(CloneCancelTest, CaptureOfANewImageRemovesIt) {
  fill_card(card_, 'a');
  auto job = new_job("clone-capture");
  cancel_in_second_file(*job);
  run_job_frame(*job, [&](Job& j) { return run_clone_capture(j, card_.string(), "Golden card"); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("result"),
            (json::object{{"files", 1}, {"bytes", GAME_SIZE}, {"image_removed", true}}));
  EXPECT_FALSE(fs::exists(image_));
  EXPECT_TRUE(psp::clone::list_images().empty());
}

TEST_F(CloneCancelTest, CaptureIntoAnExistingImageKeepsItWholeAndTrue) {
  fill_card(card_, 'a');
  test::write_file(card_ / "only-on-first.bin", "first");
  psp::clone::capture(card_.string(), "Golden card");
  fs::path second = dir_ / "SECOND";
  fill_card(second, 'b');

  auto job = new_job("clone-capture");
  cancel_in_second_file(*job);
  run_job_frame(*job, [&](Job& j) { return run_clone_capture(j, second.string(), "Golden card"); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("result"),
            (json::object{{"files", 1}, {"bytes", GAME_SIZE}, {"image_removed", false}}));
  // Every file of the image is one card's whole file, and the manifest counts what is there.
  std::uint64_t files = 0, bytes = 0, from_second = 0;
  for (const auto& e : fs::recursive_directory_iterator(image_ / "data")) {
    if (!e.is_regular_file()) continue;
    files++;
    bytes += e.file_size();
    std::string data = test::read_file(e.path());
    if (e.path().filename() == "only-on-first.bin") {
      EXPECT_EQ(data, "first");
    } else {
      EXPECT_TRUE(data == content('a') || data == content('b')) << e.path();
      from_second += data == content('b');
    }
  }
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(from_second, 1u);
  auto images = psp::clone::list_images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(as_u64(images[0].at("files")), files);
  EXPECT_EQ(as_u64(images[0].at("bytes")), bytes);
  EXPECT_EQ(images[0].at("source"), json::value(second.string()));
  EXPECT_TRUE(temporaries(image_).empty());
}

TEST_F(CloneCancelTest, ApplyKeepsTheFilesWrittenBefore) {
  fs::path source = dir_ / "SOURCE";
  fill_card(source, 'n');
  psp::clone::capture(source.string(), "Golden card");
  fill_card(card_, 'o');

  auto job = new_job("clone-apply");
  cancel_in_second_file(*job);
  run_job_frame(*job, [&](Job& j) { return run_clone_apply(j, "Golden-card", card_.string()); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("result"), (json::object{{"files", 1}, {"bytes", GAME_SIZE}}));
  int written = 0;
  for (const char* rel : {"PSP/GAME/a.bin", "ISO/b.iso", "c.bin"}) {
    std::string data = test::read_file(card_ / rel);
    EXPECT_TRUE(data == content('n') || data == content('o')) << rel;
    written += data == content('n');
  }
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(temporaries(card_).empty());
}

// A converter that converts "ok.bin" at once and hangs on anything else, ignoring SIGTERM
// (so it takes the SIGKILL that follows), after writing part of its output.
constexpr char HANGING_CONVERTER[] = R"sh(
case "$1" in
  *ok.bin) printf 'PBP' > "$2"; exit 0 ;;
esac
printf 'partial' > "$2"
echo $$ > "$(dirname "$0")/pid"
trap '' TERM
exec sleep 1000
)sh";

TEST_F(CancelTest, Ps1ConversionEndsAHangingConverter) {
  fs::path converter = test::write_script(dir_ / "tools" / "pops", HANGING_CONVERTER);
  psp::config::save({{"pops_bin", converter.string()}});
  std::vector<std::string> paths = {test::write_file(dir_ / "ps1" / "ok.bin", "x").string(),
                                    test::write_file(dir_ / "ps1" / "hang.bin", "x").string(),
                                    test::write_file(dir_ / "ps1" / "never.bin", "x").string()};

  auto job = new_job("ps1");
  std::thread runner(
      [&] { run_job_frame(*job, [&](Job& j) { return run_ps1(j, card_.string(), paths, {}); }); });
  pid_t pid = hanging_pid(dir_ / "tools" / "pid", "sleep");
  EXPECT_TRUE(job->cancel());
  runner.join();
  ASSERT_NE(pid, 0);

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("files_done"), 1);
  EXPECT_EQ(rec.at("result"), (json::object{{"converted", json::array{"POPS00000"}}}));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(test::read_file(card_ / "PSP" / "GAME" / "POPS00000" / "EBOOT.PBP"), "PBP");
  // The interrupted game leaves nothing; the one after it was never started.
  EXPECT_FALSE(fs::exists(card_ / "PSP" / "GAME" / "POPS00001"));
  EXPECT_FALSE(fs::exists(card_ / "PSP" / "GAME" / "POPS00002"));
}

TEST_F(CancelTest, IngestStopsBetweenItems) {
  fs::path library = dir_ / "library";
  fs::create_directories(library);
  json::array plan;
  for (const char* name : {"a.iso", "b.iso", "c.iso"}) {
    fs::path src = test::write_file(dir_ / "dumps" / name, name);
    plan.push_back(json::object{{"path", src.string()},
                                {"target", (library / (std::string("Game ") + name)).string()},
                                {"size", 5}});
  }
  auto job = new_job("ingest");
  cancel_when(*job, [](const JobFields& f) { return f.files_done == 1; });
  run_job_frame(*job, [&](Job& j) { return run_ingest(j, plan); });

  json::value rec = record(*job);
  expect_cancelled(rec);
  EXPECT_EQ(rec.at("files_done"), 1);
  EXPECT_EQ(rec.at("result"), (json::object{{"moved", json::array{"Game a.iso"}}}));
  EXPECT_EQ(test::read_file(library / "Game a.iso"), "a.iso");
  EXPECT_FALSE(fs::exists(dir_ / "dumps" / "a.iso"));
  for (const char* name : {"b.iso", "c.iso"}) {
    EXPECT_TRUE(fs::exists(dir_ / "dumps" / name)) << name;
    EXPECT_FALSE(fs::exists(library / (std::string("Game ") + name))) << name;
  }
}

}  // namespace
}  // namespace tess::server
