#include "psp/writers.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/errors.hpp"
#include "psp/clone.hpp"
#include "psp/config.hpp"
#include "psp/cso.hpp"
#include "psp/pops.hpp"
#include "psp/transfer.hpp"
#include "support/test_server.hpp"

namespace tess::psp::writers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// The message of claiming `target` on another thread, or "" when the claim succeeds there.
std::string claim_elsewhere(const fs::path& target) {
  std::string message;
  std::thread([&] {
    try {
      Claim c = claim(target);
    } catch (const Error& e) {
      message = e.what();
    }
  }).join();
  return message;
}

TEST(Writers, AnotherThreadIsRefusedTheTargetAndWhatLiesInOrAroundIt) {
  Claim held = claim("/Volumes/CARD/ISO/Game.iso");
  struct Case {
    fs::path target;
    std::string message;  // "" when the claim is free
  } cases[] = {
      {"/Volumes/CARD/ISO/Game.iso", "Game.iso is being written by another job"},
      {"/volumes/card/iso/GAME.ISO", "GAME.ISO is being written by another job"},
      {"/Volumes/CARD/./ISO//Game.iso", "Game.iso is being written by another job"},
      {"/Volumes/CARD/PSP/../ISO/Game.iso", "Game.iso is being written by another job"},
      {"/Volumes/CARD/ISO", "ISO is being written by another job"},
      {"/Volumes/CARD/ISO/", "ISO is being written by another job"},
      {"/Volumes/CARD", "CARD is being written by another job"},
      {"/Volumes/CARD/ISO/Game.iso.tstmp", ""},
      {"/Volumes/CARD/ISO/Game", ""},
      {"/Volumes/CARD/ISO/Other.iso", ""},
      {"/Volumes/CARD2/ISO/Game.iso", ""},
      {"/Volumes/CARD/ISOX", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_elsewhere(c.target), c.message) << c.target;
}

TEST(Writers, AFolderHeldElsewhereRefusesEverythingInsideIt) {
  Claim held = claim("/images/Golden-card");
  EXPECT_EQ(claim_elsewhere("/images/Golden-card/data/PSP/GAME/EBOOT.PBP"),
            "EBOOT.PBP is being written by another job");
  EXPECT_EQ(claim_elsewhere("/images/Golden-card-2/manifest.json"), "");
}

// The message of what `f` throws, or "" when it throws nothing.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(Writers, ACardUnderCheckRefusesWritersAndWritersRefuseACheck) {
  {
    CheckHold check = hold_for_check("/Volumes/CARD");
    struct Case {
      fs::path path;
      bool on_card;
    } cases[] = {
        {"/Volumes/CARD", true},
        {"/volumes/card/", true},
        {"/Volumes/CARD/ISO/a.iso", true},
        {"/Volumes/./CARD/PSP", true},
        {"/Volumes", true},
        {"/Volumes/CARD2/ISO/a.iso", false},
        {"/Volumes/CAR", false},
        {"/Volumes/OTHER", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string());
      EXPECT_EQ(being_checked(c.path), c.on_card);
      // The check's own thread is refused too: a check writes nothing through claims.
      if (c.on_card) {
        EXPECT_EQ(message_of([&] { (void)claim(c.path); }), "This card is being checked");
      } else {
        EXPECT_NO_THROW(claim(c.path));
      }
    }
    EXPECT_EQ(message_of([&] { (void)hold_for_check("/Volumes/CARD/PSP"); }),
              "This card is being checked");
  }
  EXPECT_FALSE(being_checked("/Volumes/CARD"));

  Claim writing = claim("/Volumes/CARD/ISO/Game.iso");
  EXPECT_TRUE(claimed_within("/Volumes/CARD"));
  EXPECT_TRUE(claimed_within("/volumes/card/iso/game.iso"));
  EXPECT_FALSE(claimed_within("/Volumes/CARD/PSP"));
  EXPECT_EQ(message_of([&] { (void)hold_for_check("/Volumes/CARD"); }),
            "CARD is being written by another job");
  writing = Claim();
  EXPECT_FALSE(claimed_within("/Volumes/CARD"));
  EXPECT_NO_THROW(hold_for_check("/Volumes/CARD"));
}

TEST(Writers, TheHoldingThreadClaimsAgainAndReleasesOnlyAtTheLast) {
  std::optional<Claim> outer = claim("/cards/A/ISO/Game.iso");
  {
    Claim inner = claim("/cards/A/ISO/Game.iso");
    Claim around = claim("/cards/A");
    Claim alias = claim("/cards/a/iso/game.iso");
  }
  EXPECT_NE(claim_elsewhere("/cards/A/ISO/Game.iso"), "");
  EXPECT_EQ(claim_elsewhere("/cards/A/ISO/Other.iso"), "");
  Claim moved = std::move(*outer);
  outer.reset();
  EXPECT_NE(claim_elsewhere("/cards/A/ISO/Game.iso"), "");
  moved = Claim();
  EXPECT_EQ(claim_elsewhere("/cards/A/ISO/Game.iso"), "");
}

TEST(Writers, RelativeTargetsMeetTheirAbsoluteForm) {
  Claim held = claim("some/relative/target");
  EXPECT_NE(claim_elsewhere(fs::current_path() / "some/relative/target"), "");
}

TEST(Writers, AConversionIntoAGameFolderHeldElsewhereFailsThatGameOnly) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  const fs::path ran = dir / "converter-ran";
  const fs::path bin = test::write_script(dir / "popstation",
                                          "echo x > '" + ran.string() + "'\nprintf x > \"$2\"\n");
  config::save(boost::json::object{{"pops_bin", bin.string()}});
  const fs::path card = dir / "card";
  {
    std::atomic<bool> holding{false}, done{false};
    std::thread other([&] {
      Claim c = claim(card / "PSP" / "GAME" / "SLUS00001");
      holding = true;
      while (!done) std::this_thread::sleep_for(1ms);
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    pops::ConvertResult r = pops::convert_one("/ps1/Game SLUS00001.bin", card.string(), 0, {});
    pops::ConvertResult free = pops::convert_one("/ps1/Game SLUS00002.bin", card.string(), 1, {});
    done = true;
    other.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.log, "SLUS00001 is being written by another job");
    EXPECT_TRUE(free.ok) << free.log;
  }
  EXPECT_FALSE(fs::exists(card / "PSP" / "GAME" / "SLUS00001"));
  EXPECT_TRUE(fs::exists(card / "PSP" / "GAME" / "SLUS00002" / "EBOOT.PBP"));
}

// --- Two jobs writing one target, the process stopped the moment the first is done --------

// Bytes that differ from chunk to chunk, and from one seed to another.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + (i >> 12) * 17 + seed) & 0xff);
  }
  return s;
}

// Three whole chunks and a bit: the first job pauses after its second chunk.
const std::size_t GAME_SIZE = 3 * transfer::CHUNK + 4097;

// The two jobs of one race. `first` writes, calling `pause` from its progress reports (the
// first call holds it until the second job has written or failed); `second` writes the same
// target, calling `wrote` from its progress reports (which holds it there for good).
struct Race {
  std::function<void(const std::function<void()>& pause)> first;
  std::function<void(const std::function<void()>& wrote)> second;
};

// Polls until `done` holds; ends the child process with status 3 when it never does.
void wait_in_child(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
    std::this_thread::sleep_for(1ms);
  }
}

// Runs the race in a child process that ends the moment the first job returns, as a server
// stopped right after a job reported "done". The second job's failure, if it fails before
// then, is written to `report`. Returns the child's wait status.
int run_race(const Race& race, const fs::path& report) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::atomic<bool> paused{false}, second_wrote{false}, second_failed{false};
    std::thread second([&] {
      wait_in_child([&] { return paused.load(); });
      try {
        race.second([&] {
          second_wrote = true;
          wait_in_child([] { return false; });
        });
      } catch (const std::exception& e) {
        write_file(report, e.what());
        second_failed = true;
      }
    });
    second.detach();
    try {
      race.first([&] {
        if (paused.exchange(true)) return;
        wait_in_child([&] { return second_wrote.load() || second_failed.load(); });
      });
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class WritersRace : public ::testing::Test {
 protected:
  WritersRace() {
    write_file(first_src_, pattern(GAME_SIZE, 1));
    write_file(second_src_, pattern(GAME_SIZE, 2));
  }

  // Runs the race three times over; each time the target must be the first job's source
  // and the second job must have been turned away.
  void expect_first_wins(const Race& race, const fs::path& target, const std::string& expected,
                         const std::string& refusal) {
    for (int run = 0; run < 3; ++run) {
      fs::remove_all(target);
      fs::remove(report_);
      int status = run_race(race, report_);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ": " << status;
      ASSERT_TRUE(fs::exists(target)) << run;
      EXPECT_TRUE(read_file(target) == expected)
          << "run " << run << ": the target is not the source";
      ASSERT_TRUE(fs::exists(report_)) << run;
      EXPECT_EQ(read_file(report_), refusal) << run;
    }
  }

  TempDir dir_;
  fs::path first_src_ = dir_ / "first" / "Game.iso";
  fs::path second_src_ = dir_ / "second" / "Game.iso";
  fs::path target_ = dir_ / "card" / "ISO" / "Game.iso";
  fs::path report_ = dir_ / "second-job";
};

// Calls `hook` from a copy's progress after its second chunk.
transfer::CopyProgress after_second_chunk(const std::function<void()>& hook) {
  return [&hook](std::uint64_t done, std::uint64_t, std::uint64_t, std::uint64_t) {
    if (done >= 2 * transfer::CHUNK) hook();
  };
}

TEST_F(WritersRace, CopyFile) {
  Race race{[&](const auto& pause) {
              transfer::copy_file(first_src_, target_, after_second_chunk(pause));
            },
            [&](const auto& wrote) {
              transfer::copy_file(second_src_, target_, after_second_chunk(wrote));
            }};
  expect_first_wins(race, target_, pattern(GAME_SIZE, 1),
                    "Game.iso is being written by another job");
}

TEST_F(WritersRace, GroupedCopies) {
  write_file(dir_ / "first" / "small", "x");
  auto copies = [&](const fs::path& src) {
    return std::vector<transfer::FilePair>{{src, target_},
                                           {dir_ / "first" / "small", dir_ / "card" / "small"}};
  };
  Race race{[&](const auto& pause) {
              transfer::copy_files(copies(first_src_), after_second_chunk(pause));
            },
            [&](const auto& wrote) {
              transfer::copy_files(copies(second_src_), after_second_chunk(wrote));
            }};
  expect_first_wins(race, target_, pattern(GAME_SIZE, 1),
                    "Game.iso is being written by another job");
}

// A stand-in for maxcso that "compresses" by copying the image, in two halves with a
// progress line between them.
constexpr char HALVING_MAXCSO[] = R"sh(#!/bin/sh
size=$(wc -c < "$1")
half=$((size / 2))
head -c "$half" "$1" > "$3"
printf '50%%\n'
tail -c +"$((half + 1))" "$1" >> "$3"
printf '100%%\n'
)sh";

TEST_F(WritersRace, Compress) {
  test::write_script(dir_ / "tools" / "maxcso", HALVING_MAXCSO);
  ScopedEnv path("PATH", (dir_ / "tools").string() + ":" + std::getenv("PATH"));
  const fs::path cso = dir_ / "card" / "ISO" / "Game.cso";
  auto at_half = [](const std::function<void()>& hook) {
    return [&hook](double pct) {
      if (pct == 50) hook();
    };
  };
  Race race{[&](const auto& pause) { cso::compress(first_src_, cso, at_half(pause)); },
            [&](const auto& wrote) { cso::compress(second_src_, cso, at_half(wrote)); }};
  expect_first_wins(race, cso, pattern(GAME_SIZE, 1), "Game.cso is being written by another job");
}

TEST_F(WritersRace, Capture) {
  ScopedEnv home("HOME", (dir_ / "home").string());
  const fs::path card_a = dir_ / "first", card_b = dir_ / "second";
  auto after_second_chunk_of_capture = [](const std::function<void()>& hook) {
    return [&hook](std::uint64_t done, std::uint64_t) {
      if (done >= 2 * transfer::CHUNK) hook();
    };
  };
  Race race{[&](const auto& pause) {
              clone::capture(card_a.string(), "Golden card", after_second_chunk_of_capture(pause));
            },
            [&](const auto& wrote) {
              clone::capture(card_b.string(), "Golden card", after_second_chunk_of_capture(wrote));
            }};
  const fs::path image = dir_ / "home" / ".tessarine" / "card-images" / "Golden-card";
  expect_first_wins(race, image / "data" / "Game.iso", pattern(GAME_SIZE, 1),
                    "Golden-card is being written by another job");
  EXPECT_NE(read_file(image / "manifest.json").find(card_a.string()), std::string::npos);
}

}  // namespace
}  // namespace tess::psp::writers
