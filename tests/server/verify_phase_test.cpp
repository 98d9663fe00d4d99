// The phase that jobs putting games on a card show while a verified copy is read back, seen
// through the job's watch seam, which runs on the runner's thread after every change of the
// record; and the per-game outcomes their results give.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "psp/config.hpp"
#include "psp/transfer.hpp"
#include "server/jobs.hpp"
#include "server/runner_recipe.hpp"
#include "server/runner_transfer.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using psp::transfer::CHUNK;
using test::ScopedEnv;
using test::TempDir;

// A phase the record showed, with how far the current game's copy had got when it began and
// the games done then.
struct Seen {
  std::string phase;
  double pct;
  std::uint64_t files_done;
};

class VerifyPhase : public ::testing::Test {
 protected:
  fs::path game(const std::string& name, std::size_t size) {
    return test::write_file(dir_ / "games" / name, std::string(size, name[0]));
  }

  // Runs `runner` in the job frame and returns the phases its record showed, in order, with
  // the game count at each.
  std::vector<Seen> run(Job& job, const Runner& runner) {
    std::vector<Seen> seen;
    job.watch = [&seen](Job& j) {
      JobFields f = j.snapshot();
      if (seen.empty() || seen.back().phase != f.phase || seen.back().files_done != f.files_done) {
        seen.push_back({f.phase, f.current_pct, f.files_done});
      }
    };
    run_job_frame(job, runner);
    job.watch = nullptr;
    return seen;
  }

  static std::vector<std::string> phases(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.phase + "/" + std::to_string(s.files_done));
    return out;
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  fs::path card_ = dir_ / "CARD";
};

TEST_F(VerifyPhase, TransferShowsVerifyingOnlyWhileAVerifiedCopyIsReadBack) {
  const std::vector<std::string> games = {game("a.iso", CHUNK + 10).string(),
                                          game("b.iso", 5).string()};
  struct Case {
    bool verify;
    std::vector<std::string> phases;  // phase "/" games done
  } cases[] = {
      {true, {"/0", "Verifying/0", "/0", "/1", "Verifying/1", "/1", "/2"}},
      {false, {"/0", "/1", "/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verify);
    fs::remove_all(card_);
    auto job = new_job("transfer");
    std::vector<Seen> seen = run(*job, [&](Job& j) {
      return run_transfer(j, card_, games, {.verify = c.verify, .skip_existing = false});
    });
    EXPECT_EQ(phases(seen), c.phases);
    // Reading back starts once the whole copy is written.
    for (const auto& s : seen) {
      if (s.phase == VERIFYING_PHASE) {
        EXPECT_EQ(s.pct, 100.0);
      }
    }
    json::value rec = to_json(job->snapshot());
    ASSERT_EQ(rec.at("status"), "done") << rec;
    EXPECT_EQ(rec.at("phase"), "");
    EXPECT_EQ(rec.at("result").at("outcomes"),
              (json::array{
                  json::object{{"name", "a.iso"}, {"outcome", "copied"}, {"verified", c.verify}},
                  json::object{{"name", "b.iso"}, {"outcome", "copied"}, {"verified", c.verify}}}));
  }
}

TEST_F(VerifyPhase, SkippedGamesAreNotReadBack) {
  const std::vector<std::string> games = {game("a.iso", 100).string(), game("b.iso", 50).string()};
  test::write_file(card_ / "ISO" / "a.iso", std::string(100, 'a'));
  auto job = new_job("transfer");
  std::vector<Seen> seen = run(*job, [&](Job& j) {
    return run_transfer(j, card_, games, {.verify = true, .skip_existing = true});
  });
  EXPECT_EQ(phases(seen), (std::vector<std::string>{"/0", "/1", "Verifying/1", "/1", "/2"}));
  json::value rec = to_json(job->snapshot());
  EXPECT_EQ(rec.at("result"), json::parse(R"({"files": 2, "outcomes": [
      {"name": "a.iso", "outcome": "skipped", "verified": false},
      {"name": "b.iso", "outcome": "copied", "verified": true}]})"));
}

TEST_F(VerifyPhase, RecipeReturnsToItsGamesPhaseAfterEachVerification) {
  psp::config::save(json::object{{"verify_after_copy", true}});
  json::object recipe{
      {"id", "r"},
      {"name", "R"},
      {"game_paths", json::array{game("a.iso", 10).string(), game("c.cso", CHUNK + 1).string()}}};
  fs::create_directories(card_);
  auto job = new_job("recipe");
  std::vector<Seen> seen = run(*job, [&](Job& j) { return run_recipe(j, card_.string(), recipe); });
  EXPECT_EQ(phases(seen), (std::vector<std::string>{
                              "/0", "Creating PSP folders/0", "Transferring games/0", "Verifying/0",
                              "Transferring games/0", "Transferring games/1", "Verifying/1",
                              "Transferring games/1", "Transferring games/2", "Done/2"}));
  json::value rec = to_json(job->snapshot());
  ASSERT_EQ(rec.at("status"), "done") << rec;
  EXPECT_EQ(rec.at("result").at("outcomes"), json::parse(R"([
      {"name": "a.iso", "outcome": "copied", "verified": true},
      {"name": "c.cso", "outcome": "copied", "verified": true}])"));
}

}  // namespace
}  // namespace tess::server
