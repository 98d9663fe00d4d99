#include "psp/card_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "psp/card_contents.hpp"
#include "psp/transfer.hpp"
#include "support/library_fixtures.hpp"
#include "support/mounts.hpp"
#include "support/test_server.hpp"

namespace tess::psp::card_check {
namespace {

namespace fs = std::filesystem;
using test::FakeCardMount;
using test::FakeCardOptions;
using test::TempDir;
using test::TmpfsMount;

constexpr std::uint64_t MIB = 1ull << 20;

// Files a user had on the card before, with their digests.
std::map<std::string, std::string> put_earlier_files(const fs::path& card) {
  std::mt19937_64 random(7);
  std::string big(3 * MIB + 123, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  test::write_file(card / "ISO" / "Game [ULUS00001].iso", big);
  test::write_file(card / "PSP" / "GAME" / "readme.txt", "not to be touched\n");
  return {{"ISO/Game [ULUS00001].iso", transfer::sha256(card / "ISO" / "Game [ULUS00001].iso")},
          {"PSP/GAME/readme.txt", transfer::sha256(card / "PSP" / "GAME" / "readme.txt")}};
}

// Every file below `card` with its digest.
std::map<std::string, std::string> digests(const fs::path& card) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(card)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), card).generic_string()] = transfer::sha256(e.path());
    }
  }
  return out;
}

std::uint64_t free_bytes(const fs::path& dir) { return fs::space(dir).available; }

struct Call {
  std::uint64_t done, total;
  std::string phase;
};

TEST(CardCheck, SizeTextInDecimalUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 kB"},
      {512'000, "512 kB"},
      {67'108'864, "67 MB"},
      {268'435'456, "268 MB"},
      {999'499'999, "999 MB"},
      {999'500'000, "1.0 GB"},
      {7'812'000'000, "7.8 GB"},
      {9'949'999'999, "9.9 GB"},
      {9'950'000'000, "10 GB"},
      {31'914'983'424, "32 GB"},
      {256'000'000'000, "256 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(CardCheck, ParsesTheTwoModesOnly) {
  EXPECT_EQ(parse_mode("full"), Mode::full);
  EXPECT_EQ(parse_mode("speed"), Mode::speed);
  for (const char* other : {"", "Full", "fast", "full ", "speedy"}) {
    EXPECT_FALSE(parse_mode(other)) << other;
  }
}

TEST(CardCheck, MissingCardIsNotFound) {
  TempDir dir;
  test::write_file(dir / "file", "x");
  for (const fs::path& card : {dir / "gone", dir / "file"}) {
    try {
      check_card(card, Mode::speed);
      ADD_FAILURE() << "no failure for " << card;
    } catch (const NotFound& e) {
      EXPECT_EQ(std::string(e.what()), "Card path not found: " + card.string());
    }
  }
}

TEST(CardCheck, RefusesACardThatHoldsTheCheckFolder) {
  TempDir dir;
  test::write_file(dir / CHECK_DIR / "mine.txt", "the user's own");
  try {
    check_card(dir.path(), Mode::speed);
    ADD_FAILURE() << "the check ran";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "The card already holds a folder TESSARINE-CHECK: remove it, then check again");
  }
  EXPECT_EQ(test::read_file(dir / CHECK_DIR / "mine.txt"), "the user's own");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / CHECK_DIR), fs::directory_iterator()), 1);
}

// A genuine card: a small tmpfs, so that a full check is quick.
class GenuineCard : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_.emplace(card_, "48m");
    if (!mount_->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    before_ = put_earlier_files(card_);
  }
  void TearDown() override {
    if (!mount_->mounted()) return;
    EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));
    EXPECT_EQ(digests(card_), before_);
  }

  TempDir dir_;
  fs::path card_ = dir_ / "CARD";
  std::optional<TmpfsMount> mount_;
  std::map<std::string, std::string> before_;
};

TEST_F(GenuineCard, EveryModeReadsBackWhole) {
  for (Mode mode : {Mode::full, Mode::speed}) {
    SCOPED_TRACE(mode == Mode::full ? "full" : "speed");
    const std::uint64_t free_before = free_bytes(card_);
    const std::uint64_t expected = (free_before - SPARE) / MIB * MIB;
    std::vector<Call> calls;
    std::uint64_t free_at_last_read = 0;
    CheckResult r = check_card(
        card_, mode, [&](std::uint64_t done, std::uint64_t total, std::string_view phase) {
          EXPECT_TRUE(fs::is_directory(card_ / CHECK_DIR));
          calls.push_back({done, total, std::string(phase)});
          if (phase == "Reading") free_at_last_read = free_bytes(card_);
        });
    EXPECT_EQ(r.verdict, "ok");
    EXPECT_EQ(r.bytes_tested, expected);
    EXPECT_EQ(r.bytes_ok, expected);
    EXPECT_FALSE(r.first_bad);
    EXPECT_EQ(r.sectors_bad, 0u);
    EXPECT_EQ(r.sectors_changed, 0u);
    EXPECT_EQ(r.sectors_overwritten, 0u);
    EXPECT_GT(r.write_speed, 0.0);
    EXPECT_GT(r.read_speed, 0.0);
    EXPECT_EQ(r.message, "All " + size_text(expected) + " written read back whole.");

    // Bytes written, chunk by chunk, then bytes read.
    const std::size_t chunks = (expected + CHECK_CHUNK - 1) / CHECK_CHUNK;
    ASSERT_EQ(calls.size(), 2 * chunks);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::uint64_t k = i % chunks + 1;
      EXPECT_EQ(calls[i].phase, i < chunks ? "Writing" : "Reading");
      EXPECT_EQ(calls[i].done, std::min<std::uint64_t>(k * CHECK_CHUNK, expected));
      EXPECT_EQ(calls[i].total, expected);
    }
    // The card got the space back as it was read: once the last chunk was checked, before
    // the files were removed, only the folder and the files' entries still take room.
    EXPECT_GE(free_at_last_read + MIB, free_before);
    EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));
  }
}

TEST_F(GenuineCard, StopLeavesNoTestFile) {
  struct Case {
    const char* phase;
    std::uint64_t at;  // stop once this phase has done this much
  };
  for (const Case& c : {Case{"Writing", CHECK_CHUNK}, Case{"Writing", 3 * CHECK_CHUNK},
                        Case{"Reading", CHECK_CHUNK}, Case{"Reading", 4 * CHECK_CHUNK}}) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::to_string(c.at));
    std::stop_source stop;
    std::vector<Call> calls;
    EXPECT_THROW(check_card(
                     card_, Mode::full,
                     [&](std::uint64_t done, std::uint64_t total, std::string_view phase) {
                       calls.push_back({done, total, std::string(phase)});
                       if (phase == c.phase && done >= c.at) stop.request_stop();
                     },
                     stop.get_token()),
                 CheckStopped);
    // It stopped at once: the call that asked was the last.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().phase, c.phase);
    EXPECT_EQ(calls.back().done, c.at);
    EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));
  }
}

TEST(CardCheck, NoRoomForACheck) {
  TempDir dir;
  TmpfsMount mount(dir / "CARD", "2m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  test::write_file(dir / "CARD" / "filler", std::string(MIB + 4096, 'f'));
  try {
    check_card(dir / "CARD", Mode::full);
    ADD_FAILURE() << "the check ran";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "The card has no free space to check");
  }
  EXPECT_FALSE(fs::exists(dir / "CARD" / CHECK_DIR));
}

// A check killed with the program that ran it (a child process that kills itself once
// `phase` has begun) leaves its numbered test files behind: the card view lists them, and
// clean-up or the next check removes them, and nothing else.
TEST_F(GenuineCard, LeftoversOfAKilledCheckAreListedAndRemoved) {
  const auto killed_check = [&](std::string_view phase) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        check_card(card_, Mode::speed, [&](std::uint64_t, std::uint64_t, std::string_view now) {
          if (now == phase) ::kill(::getpid(), SIGKILL);
        });
      } catch (...) {
      }
      ::_exit(3);  // not reached: the check was killed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(fs::is_regular_file(card_ / CHECK_DIR / "00001.chk"));
  };
  const std::string folder = (card_ / CHECK_DIR).string();

  killed_check("Reading");
  test::write_file(card_ / CHECK_DIR / "00002.chk", "a second test file");
  card_contents::CardContents seen = card_contents::read_card(card_.string());
  std::vector<std::string> kinds;
  for (const auto& p : seen.problems) {
    if (p.path == folder) {
      kinds.push_back(p.kind);
      EXPECT_EQ(p.size, fs::file_size(card_ / CHECK_DIR / "00001.chk") + 18);
      EXPECT_EQ(p.text, "Left by a card check that did not finish.");
    }
  }
  EXPECT_EQ(kinds, std::vector<std::string>{"check"});
  card_contents::CleanResult cleaned = card_contents::clean_card(card_.string());
  EXPECT_EQ(cleaned.removed, std::vector<std::string>{folder});
  EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));

  // The next check removes what the killed one left, and runs.
  killed_check("Writing");
  EXPECT_EQ(check_card(card_, Mode::speed).verdict, "ok");

  // Only the check's own numbered files go: anything else keeps the folder and refuses.
  killed_check("Writing");
  test::write_file(card_ / CHECK_DIR / "notes.txt", "the user's own");
  test::write_file(card_ / CHECK_DIR / "1.chk", "not a numbered test file");
  EXPECT_THROW(check_card(card_, Mode::speed), Error);
  card_contents::clean_card(card_.string());
  EXPECT_EQ(test::read_file(card_ / CHECK_DIR / "notes.txt"), "the user's own");
  EXPECT_EQ(std::distance(fs::directory_iterator(card_ / CHECK_DIR), fs::directory_iterator()), 2);
  fs::remove_all(card_ / CHECK_DIR);
}

// The fake card mounted on a fresh folder, or the reason it cannot be.
class FakeCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = FakeCardMount::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(card_);
  }
  void mount(const FakeCardOptions& options) { mount_.emplace(card_, options); }

  TempDir dir_;
  fs::path card_ = dir_ / "CARD";
  std::optional<FakeCardMount> mount_;
};

TEST_F(FakeCard, CardThatWrapsAroundIsFake) {
  mount({.capacity = 256 * MIB, .keep = 64 * MIB});
  test::write_file(card_ / "PSP" / "GAME" / "readme.txt", std::string(100'000, 'r'));
  const std::uint64_t claimed = fs::space(card_).capacity;
  const std::uint64_t used = claimed - free_bytes(card_);
  ASSERT_EQ(claimed, 256 * MIB);
  const std::uint64_t expected = (free_bytes(card_) - SPARE) / MIB * MIB;

  CheckResult r = check_card(card_, Mode::full);
  EXPECT_EQ(r.verdict, "fake");
  EXPECT_EQ(r.bytes_tested, expected);
  // The last 64 MiB written are what the card kept; everything before was overwritten by it.
  EXPECT_EQ(r.bytes_ok, 64 * MIB);
  EXPECT_EQ(r.first_bad, 0u);
  EXPECT_EQ(r.sectors_bad, (expected - 64 * MIB) / SECTOR);
  EXPECT_EQ(r.sectors_overwritten, r.sectors_bad);
  EXPECT_EQ(r.sectors_changed, 0u);
  EXPECT_EQ(used, 100'000 / 4096 * 4096 + 4096);
  EXPECT_EQ(r.message, "This card holds about 67 MB, not the 268 MB it claims.");
  EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));
  // The card's own fault overwrote the earlier file's place; its entry is still there.
  EXPECT_TRUE(fs::is_regular_file(card_ / "PSP" / "GAME" / "readme.txt"));
}

TEST_F(FakeCard, CardThatKeepsWhatItClaimsIsOk) {
  mount({.capacity = 40 * MIB, .keep = 40 * MIB});
  auto before = put_earlier_files(card_);
  CheckResult r = check_card(card_, Mode::full);
  EXPECT_EQ(r.verdict, "ok") << r.message;
  EXPECT_EQ(r.bytes_ok, r.bytes_tested);
  EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));
  EXPECT_EQ(digests(card_), before);
}

TEST_F(FakeCard, ScatteredFaultsAreDamage) {
  mount({.capacity = 40 * MIB, .keep = 40 * MIB, .flip_every = 1000});
  CheckResult r = check_card(card_, Mode::full);
  EXPECT_EQ(r.verdict, "damaged") << r.message;
  // One sector of every thousandth block read back wrong; nothing else.
  EXPECT_GE(r.sectors_bad, r.bytes_tested / 4096 / 1000 - 1);
  EXPECT_LE(r.sectors_bad, r.bytes_tested / 4096 / 1000 + 1);
  EXPECT_EQ(r.sectors_changed, r.sectors_bad);
  EXPECT_EQ(r.sectors_overwritten, 0u);
  EXPECT_EQ(r.bytes_ok, r.bytes_tested - r.sectors_bad * SECTOR);
  ASSERT_TRUE(r.first_bad);
  EXPECT_EQ(r.message, std::to_string(r.sectors_bad) + " of " +
                           std::to_string(r.bytes_tested / SECTOR) +
                           " sectors did not read back as written, the first after " +
                           size_text(*r.first_bad) + ": this card is damaged.");
  EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));
}

TEST_F(FakeCard, WriteFailureIsReportedInTheVerdict) {
  mount({.capacity = 64 * MIB, .keep = 64 * MIB, .fail_after = 20 * MIB});
  auto before = put_earlier_files(card_);
  std::uint64_t earlier = 0;
  for (const auto& [rel, digest] : before) earlier += fs::file_size(card_ / rel);
  const std::uint64_t used = fs::space(card_).capacity - free_bytes(card_);
  const std::uint64_t expected = (free_bytes(card_) - SPARE) / MIB * MIB;
  const std::uint64_t written = 20 * MIB - earlier;

  std::vector<Call> calls;
  CheckResult r = check_card(card_, Mode::full,
                             [&](std::uint64_t done, std::uint64_t total, std::string_view phase) {
                               calls.push_back({done, total, std::string(phase)});
                             });
  EXPECT_EQ(r.verdict, "fake");
  EXPECT_EQ(r.bytes_tested, expected);
  // What the failing write call took is lost: a direct write that fails does not say how
  // much of it reached the card. Everything before it reads back.
  EXPECT_LE(r.bytes_ok, written);
  EXPECT_GT(r.bytes_ok + CHECK_CHUNK, written);
  EXPECT_EQ(r.bytes_ok % SECTOR, 0u);
  EXPECT_EQ(r.first_bad, r.bytes_ok);
  EXPECT_EQ(r.sectors_bad, (expected - r.bytes_ok) / SECTOR);
  EXPECT_EQ(r.sectors_changed, 0u);
  EXPECT_EQ(r.sectors_overwritten, 0u);
  EXPECT_EQ(r.message, "This card holds about " + size_text(used + r.bytes_ok) +
                           ", not the 67 MB it claims. Writing failed after " +
                           size_text(r.bytes_ok) + ": Input/output error.");
  // Reading covers what was written.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().phase, "Reading");
  EXPECT_EQ(calls.back().done, r.bytes_ok);
  EXPECT_FALSE(fs::exists(card_ / CHECK_DIR));
  EXPECT_EQ(digests(card_), before);
}

// A genuine card pulled from its reader while the check reads it back: every later read
// fails, and the check ends without a verdict instead of calling the card fake.
TEST_F(FakeCard, CardPulledWhileReadingIsRemovedNotFake) {
  mount({.capacity = 64 * MIB, .keep = 64 * MIB});
  bool pulled = false;
  try {
    check_card(card_, Mode::full, [&](std::uint64_t done, std::uint64_t, std::string_view phase) {
      if (phase == "Reading" && done > 0 && !pulled) {
        mount_->pull();
        pulled = true;
      }
    });
    ADD_FAILURE() << "the check gave a verdict for a card that is gone";
  } catch (const CardRemoved& e) {
    EXPECT_STREQ(e.what(), "The card was removed during the check");
  }
  EXPECT_TRUE(pulled);
}

}  // namespace
}  // namespace tess::psp::card_check
