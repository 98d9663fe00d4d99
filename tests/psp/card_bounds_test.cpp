// What clean-up, removal and the card check delete or fill stays on the card: on a real
// card (ext4 on a loop device) with links out of it and a file system mounted below it,
// and while a folder of the card is swapped for a link out of it again and again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "psp/card_check.hpp"
#include "psp/card_contents.hpp"
#include "support/library_fixtures.hpp"
#include "support/mounts.hpp"
#include "support/test_server.hpp"
#include "support/tree_snapshot.hpp"

namespace tess::psp {
namespace {

namespace fs = std::filesystem;
using card_check::CHECK_DIR;
using test::tree_snapshot;
using test::write_file;

// Everything a clean-up, a removal or a check could wrongly take: the leftovers clean-up
// looks for, games, and a check's test files.
void put_decoys(const fs::path& dir) {
  write_file(dir / "._game.iso", "appledouble");
  write_file(dir / ".DS_Store", "finder");
  write_file(dir / ".Trashes" / "501" / "old.txt", "trash");
  write_file(dir / "copy.iso.tstmp", "half a copy");
  write_file(dir / "._Photos" / "holiday.jpg", "a photo");
  write_file(dir / "game.iso", "a game");
  write_file(dir / "GAME" / "HB" / "EBOOT.PBP", "a homebrew game");
  write_file(dir / "00001.chk", "a file named like a test file");
}

class CardBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::LoopCard::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    card_.emplace(work_.path(), 24);
    root_ = card_->root();
    for (const char* name : {"home", "outside"}) put_decoys(work_ / name);
    // A file system mounted below the card holds decoys too.
    fs::create_directories(root_ / "ISO" / "mounted");
    below_.emplace(root_ / "ISO" / "mounted", "4m");
    if (!below_->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    put_decoys(root_ / "ISO" / "mounted");
    // Links out of the card, under names that clean-up and removal look for.
    fs::create_directories(root_ / "PSP" / "GAME");
    fs::create_symlink(work_ / "outside", root_ / "ISO" / "out");
    fs::create_symlink(work_ / "outside" / "GAME" / "HB", root_ / "PSP" / "GAME" / "LINKED");
    fs::create_symlink(work_ / "outside" / "._game.iso", root_ / "._linked");
    fs::create_symlink(work_ / "outside" / ".Trashes", root_ / ".Trashes");
    fs::create_symlink(work_ / "home", root_ / "home");
    decoys_ = snapshot_outside();
  }

  std::map<std::string, std::string> snapshot_outside() const {
    auto out = tree_snapshot(work_ / "home");
    out.merge(tree_snapshot(work_ / "outside"));
    out.merge(tree_snapshot(root_ / "ISO" / "mounted"));
    return out;
  }

  std::string on_card(const std::string& rel) const { return (root_ / rel).string(); }

  test::TempDir work_;
  std::optional<test::LoopCard> card_;
  fs::path root_;
  std::optional<test::TmpfsMount> below_;
  std::map<std::string, std::string> decoys_;
};

TEST_F(CardBounds, CleanRemoveAndCheckTouchOnlyTheCard) {
  write_file(root_ / "._a.iso", "leftover");
  write_file(root_ / "ISO" / ".DS_Store", "leftover");
  write_file(root_ / "ISO" / "b.iso.tstmp", "leftover");
  write_file(root_ / "._Photos" / "mine.jpg", "a folder named like a leftover is no leftover");
  write_file(root_ / "ISO" / "game.iso", "a game");
  write_file(root_ / "PSP" / "GAME" / "HB" / "EBOOT.PBP", "a game");

  card_contents::CleanResult cleaned = card_contents::clean_card(root_.string());
  EXPECT_EQ(cleaned.removed.size(), 3u);
  for (const char* gone : {"._a.iso", "ISO/.DS_Store", "ISO/b.iso.tstmp"}) {
    EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "._linked"));
  EXPECT_EQ(test::read_file(root_ / "._Photos" / "mine.jpg"),
            "a folder named like a leftover is no leftover");
  EXPECT_EQ(snapshot_outside(), decoys_);

  // Through a link, into another file system, or outside the card: refused, nothing goes.
  for (const std::string& path :
       {on_card("ISO/out/game.iso"), on_card("PSP/GAME/LINKED"), on_card("ISO/mounted/game.iso"),
        on_card("home/game.iso"), (work_ / "outside" / "game.iso").string()}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(card_contents::refusal(root_.string(), {path}));
    EXPECT_THROW(card_contents::remove_games(root_.string(), {path}), Error);
  }
  card_contents::RemoveResult removed = card_contents::remove_games(
      root_.string(), {on_card("ISO/game.iso"), on_card("PSP/GAME/HB")});
  EXPECT_EQ(removed.removed.size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "PSP" / "GAME" / "HB"));

  EXPECT_EQ(card_check::check_card(root_, card_check::Mode::speed).verdict, "ok");
  EXPECT_FALSE(fs::exists(root_ / CHECK_DIR));
  EXPECT_EQ(snapshot_outside(), decoys_);
}

// Swaps two names of the card (renameat2 with RENAME_EXCHANGE) as fast as it can, until
// it goes; hold() stops it between two swaps for as long as the caller keeps the lock.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b)
      : a_(std::move(a)), b_(std::move(b)), thread_([this] { run(); }) {}
  ~Swapper() {
    quit_ = true;
    thread_.join();
  }
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }
  int swaps() const { return swaps_; }

 private:
  void run() {
    while (!quit_) {
      std::lock_guard lock(mutex_);
      if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
    }
  }
  fs::path a_, b_;
  std::mutex mutex_;
  std::atomic<bool> quit_ = false;
  std::atomic<int> swaps_ = 0;
  std::thread thread_;
};

constexpr int TRIES = 200;

TEST_F(CardBounds, CleanAndRemoveStayOnTheCardWhileAFolderIsSwappedForALink) {
  // PSP and "swap" trade places all the time: one is the card's folder, the other a link to
  // a folder outside laid out like it, holding a game of the same name and leftovers.
  write_file(work_ / "outside" / "PSP" / "GAME" / "G" / "EBOOT.PBP", "a game outside");
  fs::create_symlink(work_ / "outside" / "PSP", root_ / "swap");
  put_decoys(work_ / "outside" / "PSP");
  decoys_ = snapshot_outside();
  // The card's own PSP folder, reached by descriptor whatever its name is at the moment.
  const int psp = ::open((root_ / "PSP").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(psp, 0);
  const auto put = [&](const std::string& name) {
    int fd = ::openat(psp, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  };
  int cleaned = 0, removed = 0;
  {
    Swapper swapper(root_ / "PSP", root_ / "swap");
    for (int i = 0; i < TRIES; ++i) {
      put("._junk");
      put(".DS_Store");
      try {
        cleaned += static_cast<int>(card_contents::clean_card(root_.string()).removed.size());
      } catch (const Error&) {
        // A folder that became a link under the walk's feet: refused, as it must be.
      }
    }
    for (int i = 0; i < TRIES; ++i) {
      const std::string game = "G";
      ASSERT_TRUE(::mkdirat(psp, "GAME", 0755) == 0 || errno == EEXIST);
      const int games = ::openat(psp, "GAME", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(games, 0);
      ASSERT_TRUE(::mkdirat(games, "G", 0755) == 0 || errno == EEXIST);
      const int g = ::openat(games, "G", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(g, 0);
      const int eboot = ::openat(g, "EBOOT.PBP", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(eboot, 0);
      ::close(eboot);
      ::close(g);
      ::close(games);
      try {
        removed += static_cast<int>(
            card_contents::remove_games(root_.string(), {on_card("PSP/GAME/G")}).removed.size());
      } catch (const Error&) {
        // Refused while PSP was the link: nothing of the card is the game then.
      }
    }
    EXPECT_GT(swapper.swaps(), 0);
  }
  ::close(psp);
  EXPECT_EQ(snapshot_outside(), decoys_);
  // Both did their work on the card at least some of the time.
  EXPECT_GT(cleaned, 0);
  EXPECT_GT(removed, 0);
}

TEST_F(CardBounds, CheckStaysOnTheCardWhileItsFolderIsSwappedForALink) {
  // Keep the check small: a ballast file leaves a few MiB free.
  const std::uint64_t free = fs::space(root_).available;
  ASSERT_GT(free, 6u << 20);
  write_file(root_ / "ballast", std::string(free - (3u << 20), 'b'));
  fs::create_symlink(work_ / "outside", root_ / "swap");
  const auto restore = [&] {
    // Whatever the last swap left: the check's folder (under either name) and the link.
    for (const char* name : {CHECK_DIR, "swap"}) {
      std::error_code ec;
      fs::remove_all(root_ / name, ec);  // a link is removed, never followed
    }
    fs::create_symlink(work_ / "outside", root_ / "swap");
  };
  int verdicts = 0;
  {
    Swapper swapper(root_ / CHECK_DIR, root_ / "swap");
    for (int i = 0; i < TRIES; ++i) {
      try {
        if (card_check::check_card(root_, card_check::Mode::speed).verdict == "ok") ++verdicts;
      } catch (const Error&) {
        // The folder was a link when the check looked for it: refused, as it must be.
      }
      auto held = swapper.hold();
      restore();
    }
    EXPECT_GT(swapper.swaps(), 0);
  }
  EXPECT_EQ(snapshot_outside(), decoys_);
  EXPECT_GT(verdicts, 0);
}

}  // namespace
}  // namespace tess::psp
