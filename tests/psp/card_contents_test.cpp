/*
 * Tests reading, cleaning and removing games on a card against a temporary tree that
 * `CardOnDisk::SetUp` builds before each test. The tree holds games of each kind, broken and
 * duplicate images, macOS and temporary leftovers, and links leading out of the card. `on`
 * replaces the volume query with a fixed `CardVolume` of 1000 total and 400 free bytes, so
 * file-system rules are checked by naming a file system rather than mounting one. Tests compare
 * listed games, problem kinds, removed paths and freed byte counts with what `SetUp` wrote, and
 * the removal tests snapshot the whole temporary tree to show refused calls change nothing.
 */
#include "psp/card_contents.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/errors.hpp"
#include "psp/lz4_block.hpp"
#include "psp/writers.hpp"
#include "support/cso_writer.hpp"
#include "support/library_fixtures.hpp"
#include "support/pbp_builder.hpp"
#include "support/test_server.hpp"
#include "support/tree_snapshot.hpp"

namespace tess::psp::card_contents {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Begins with the PNG file signature, followed by plain text; it is only the icon bytes the
// homebrew EBOOT carries.
const std::string ICON = "\x89PNG\r\n\x1a\n the icon";

using test::tree_snapshot;

class CardOnDisk : public ::testing::Test {
 protected:
  // A card with games of every kind and every problem that can be seen on a card.
  void SetUp() override {
    // Scratch space for building images sits beside the card, not on it, so nothing it holds is
    // listed or cleaned.
    const fs::path work = tmp_ / "work";
    write_file(card() / "ISO" / "b.iso", test::make_game_iso(work, "Beta", "ULUS00002"));
    write_file(card() / "ISO" / "sub" / "a.cso",
               test::make_cso(test::make_game_iso(work, "alpha", "ULUS00001")));
    // Shares ULUS00001 with `sub/a.cso`, so one of the two is reported as a duplicate; the
    // upper-case extension must still count as an ISO.
    write_file(card() / "ISO" / "Again.ISO", test::make_game_iso(work, "Alpha Again", "ULUS00001"));
    // Only a ZSO magic and some text: listed with its title and id taken from the file name, and
    // flagged unreadable only where the build can open ZSO.
    write_file(card() / "ISO" / "Gamma [ULUS00003].zso", "ZISO and the rest");
    // No valid CSO header, so it is listed under its file stem "bad" with no id and flagged
    // unreadable.
    write_file(card() / "ISO" / "bad.cso", "NOTACSO at all");
    // A real ISO 9660 image that holds no game, which is flagged unreadable and titled "plain"
    // from its name.
    write_file(card() / "ISO" / "plain.iso", test::build_iso(work, {{"README.TXT", "hello"}}));
    write_file(card() / "ISO" / "notes.txt", "not a game");
    write_file(card() / "PSP" / "GAME" / "HOMEBREW" / "EBOOT.PBP",
               test::game_pbp("Delta Homebrew", "NPUZ00001", ICON));
    // These 5 bytes count toward the HOMEBREW folder's size in the listing and in removal.
    write_file(card() / "PSP" / "GAME" / "HOMEBREW" / "DATA" / "level.bin", "12345");
    // A folder whose EBOOT.PBP is garbage is still listed as an eboot game, with neither title nor
    // id.
    write_file(card() / "PSP" / "GAME" / "BROKEN" / "EBOOT.PBP", "garbage");
    write_file(card() / "PSP" / "GAME" / "NOEBOOT" / "readme.txt", "x");
    write_file(card() / "PSP" / "SAVEDATA" / "SAVE1" / "DATA.BIN", "save");
    // Leftovers.
    write_file(card() / "._Beta.iso", std::string(4096, 'a'));
    write_file(card() / "ISO" / "._b.iso", std::string(100, 'a'));
    write_file(card() / ".DS_Store", std::string(10, 'd'));
    write_file(card() / ".Spotlight-V100" / "Store-V2" / "index", std::string(300, 's'));
    write_file(card() / ".Trashes" / "501" / "old.iso", std::string(7, 't'));
    fs::create_directories(card() / ".fseventsd");
    fs::create_directories(card() / ".TemporaryItems");
    write_file(card() / "ISO" / "c.iso.tstmp", std::string(50, 'p'));
    write_file(card() / "PSP" / "GAME" / "HOMEBREW" / "._EBOOT.PBP", std::string(20, 'a'));
    // A link out of the card, which is neither a game nor walked through.
    write_file(tmp_ / "outside" / "Out.iso", test::make_game_iso(work, "Outside", "ULUS00009"));
    fs::create_directory_symlink(tmp_ / "outside", card() / "ISO" / "linked");
    fs::create_symlink(tmp_ / "outside" / "Out.iso", card() / "ISO" / "link.iso");
  }

  fs::path card() const { return tmp_ / "card"; }
  std::string at(const std::string& rel) const { return (card() / rel).string(); }

  // The callback ignores the path it is given; `stats`, when not null, receives the counts of
  // bytes read.
  static ReadOptions on(const std::optional<std::string>& fs_name, ReadStats* stats = nullptr) {
    return {.volume =
                [fs_name](const std::string&) {
                  return CardVolume{1000, 400, fs_name};
                },
            .stats = stats};
  }

  // Collects the kinds of every problem whose path matches exactly, in the order `read_card`
  // reported them.
  std::vector<std::string> kinds_at(const CardContents& c, const std::string& path) {
    std::vector<std::string> out;
    for (const CardProblem& p : c.problems) {
      if (p.path == path) out.push_back(p.kind);
    }
    return out;
  }

  TempDir tmp_;
};

TEST_F(CardOnDisk, ListsGamesByTitleIgnoringCase) {
  ReadStats stats;
  CardContents c = read_card(card().string(), on("exFAT", &stats));
  EXPECT_EQ(c.card, card().string());
  EXPECT_EQ(c.total, 1000u);
  EXPECT_EQ(c.free, 400u);
  EXPECT_EQ(c.fs, "exFAT");
  struct Want {
    std::string path, name, kind;
    std::optional<std::string> title, game_id;
  };
  // Sorted by title ignoring case, which puts "alpha" before "Alpha Again"; BROKEN, which has no
  // title, sits where its folder name sorts.
  const Want want[] = {
      {at("ISO/sub/a.cso"), "a.cso", "cso", "alpha", "ULUS00001"},
      {at("ISO/Again.ISO"), "Again.ISO", "iso", "Alpha Again", "ULUS00001"},
      {at("ISO/bad.cso"), "bad.cso", "cso", "bad", std::nullopt},
      {at("ISO/b.iso"), "b.iso", "iso", "Beta", "ULUS00002"},
      {at("PSP/GAME/BROKEN"), "BROKEN", "eboot", std::nullopt, std::nullopt},
      {at("PSP/GAME/HOMEBREW"), "HOMEBREW", "eboot", "Delta Homebrew", "NPUZ00001"},
      {at("ISO/Gamma [ULUS00003].zso"), "Gamma [ULUS00003].zso", "zso", "Gamma", "ULUS00003"},
      {at("ISO/plain.iso"), "plain.iso", "iso", "plain", std::nullopt},
  };
  ASSERT_EQ(c.games.size(), std::size(want));
  for (std::size_t i = 0; i < c.games.size(); ++i) {
    SCOPED_TRACE(c.games[i].path);
    EXPECT_EQ(c.games[i].path, want[i].path);
    EXPECT_EQ(c.games[i].name, want[i].name);
    EXPECT_EQ(c.games[i].kind, want[i].kind);
    EXPECT_EQ(c.games[i].title, want[i].title);
    EXPECT_EQ(c.games[i].game_id, want[i].game_id);
  }
  // Index 3 is b.iso in the table above.
  EXPECT_EQ(c.games[3].size, fs::file_size(card() / "ISO" / "b.iso"));
  // A game folder counts all it holds, leftovers inside it too.
  EXPECT_EQ(c.games[5].size, fs::file_size(card() / "PSP/GAME/HOMEBREW/EBOOT.PBP") + 5 + 20);
  // Only headers were read: a few sectors of each image, far less than the images.
  EXPECT_EQ(stats.images_opened, 6u);
  EXPECT_GT(stats.image_bytes, 0u);
  EXPECT_LT(stats.image_bytes, 6u * 32 * 1024);
  EXPECT_GT(stats.pbp_bytes, 0u);
}

TEST_F(CardOnDisk, FindsEveryKindOfProblem) {
  CardContents c = read_card(card().string(), on("exFAT"));
  // Each leftover must be flagged exactly once, including one that lies inside a game folder.
  EXPECT_EQ(kinds_at(c, at("._Beta.iso")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at("ISO/._b.iso")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at(".DS_Store")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at(".Spotlight-V100")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at(".Trashes")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at(".fseventsd")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at(".TemporaryItems")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at("PSP/GAME/HOMEBREW/._EBOOT.PBP")), std::vector<std::string>{"macos"});
  EXPECT_EQ(kinds_at(c, at("ISO/c.iso.tstmp")), std::vector<std::string>{"temp"});
  EXPECT_EQ(kinds_at(c, at("ISO/bad.cso")), std::vector<std::string>{"unreadable"});
  // A ZSO is opened where the build reads it, and this one is only its magic.
  const bool zso_read = lz4::supported();
  EXPECT_EQ(kinds_at(c, at("ISO/Gamma [ULUS00003].zso")),
            zso_read ? std::vector<std::string>{"unreadable"} : std::vector<std::string>{});
  EXPECT_EQ(kinds_at(c, at("ISO/plain.iso")), std::vector<std::string>{"unreadable"});
  // The second game of one id is the one flagged, naming the first.
  EXPECT_EQ(kinds_at(c, at("ISO/Again.ISO")), std::vector<std::string>{"duplicate"});
  EXPECT_TRUE(kinds_at(c, at("ISO/sub/a.cso")).empty());
  for (const CardProblem& p : c.problems) {
    if (p.kind == "duplicate") {
      EXPECT_NE(p.text.find("a.cso"), std::string::npos) << p.text;
    }
    if (p.path == at(".Spotlight-V100")) {
      EXPECT_EQ(p.size, 300u);
    }
    if (p.path == at("._Beta.iso")) {
      EXPECT_EQ(p.size, 4096u);
    }
    EXPECT_FALSE(p.text.empty());
  }
  EXPECT_EQ(c.problems.size(), zso_read ? 13u : 12u);
  // Nothing reached through the links was looked at.
  for (const CardGame& g : c.games) EXPECT_EQ(g.path.find("link"), std::string::npos) << g.path;
}

TEST_F(CardOnDisk, CompressedImagesThatSomeFirmwareCannotRead) {
  const std::string image = test::make_game_iso(tmp_ / "work", "Wide", "ULUS00009");
  // The same game compressed with 16384-byte blocks; its problem text must name that block size.
  write_file(card() / "ISO" / "wide.cso", test::make_cso(image, {.block = 16384}));
  CardContents c = read_card(card().string(), on("exFAT"));
  const std::vector<std::string> kinds = kinds_at(c, at("ISO/wide.cso"));
  ASSERT_EQ(kinds, std::vector<std::string>{"cso"});
  for (const CardProblem& p : c.problems) {
    if (p.kind == "cso") {
      EXPECT_NE(p.text.find("16384"), std::string::npos) << p.text;
    }
  }
  // The image itself reads: its title is listed.
  bool listed = false;
  for (const CardGame& g : c.games) listed = listed || (g.name == "wide.cso" && g.title == "Wide");
  EXPECT_TRUE(listed);
  // A CSO of the console's form raises nothing.
  EXPECT_TRUE(kinds_at(c, at("ISO/sub/a.cso")).empty());
}

TEST_F(CardOnDisk, FileSystemProblems) {
  // A sparse image of 4 GiB: only its header holds data.
  fs::path big = card() / "ISO" / "Big.iso";
  write_file(big, test::make_game_iso(tmp_ / "work", "Big Game", "ULUS00004"));
  // Growing a file with `resize_file` leaves a sparse file, so a 4 GiB image costs little disk.
  fs::resize_file(big, FOUR_GIB);
  fs::path almost = card() / "ISO" / "Almost.iso";
  write_file(almost, test::make_game_iso(tmp_ / "work", "Almost", "ULUS00005"));
  // One byte below 4 GiB, the largest file FAT32 can hold, so it must never be flagged.
  fs::resize_file(almost, FOUR_GIB - 1);

  struct Case {
    std::optional<std::string> fs;
    std::vector<std::string> at_card;  // problem kinds at the card's path
    bool too_large;
  };
  // FAT32 under either name flags only the 4 GiB image, NTFS and ext4 flag the card itself, and an
  // unknown file system flags nothing.
  const Case cases[] = {
      {"FAT32", {}, true},
      {"MS-DOS FAT32", {}, true},
      {"exFAT", {}, false},
      {"NTFS", {"filesystem"}, false},
      {"ext4", {"filesystem"}, false},
      {std::nullopt, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fs.value_or("unknown"));
    CardContents c = read_card(card().string(), on(k.fs));
    EXPECT_EQ(kinds_at(c, card().string()), k.at_card);
    EXPECT_EQ(kinds_at(c, big.string()),
              k.too_large ? std::vector<std::string>{"too_large"} : std::vector<std::string>{});
    EXPECT_TRUE(kinds_at(c, almost.string()).empty());
  }
}

TEST_F(CardOnDisk, MissingCard) {
  // A missing folder, a regular file and an empty string must each fail as not found, in all three
  // entry points.
  for (const std::string& path : {(tmp_ / "nope").string(), at("ISO/b.iso"), std::string()}) {
    try {
      read_card(path, on("FAT32"));
      ADD_FAILURE() << "no failure for " << path;
    } catch (const NotFound& e) {
      EXPECT_EQ(std::string(e.what()), "Card path not found: " + path);
    }
    EXPECT_THROW(clean_card(path), NotFound);
    EXPECT_THROW(remove_games(path, {path + "/ISO/b.iso"}), NotFound);
  }
}

TEST_F(CardOnDisk, CleanRemovesLeftoversOnly) {
  // The trailing slash must not show up in the removed paths, which are compared in the `at()`
  // spelling.
  CleanResult r = clean_card(card().string() + "/");
  std::vector<std::string> removed = r.removed;
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want = {
      at(".DS_Store"),   at(".Spotlight-V100"), at(".TemporaryItems"),
      at(".Trashes"),    at("._Beta.iso"),      at(".fseventsd"),
      at("ISO/._b.iso"), at("ISO/c.iso.tstmp"), at("PSP/GAME/HOMEBREW/._EBOOT.PBP")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  // 4096 + 100 + 10 + 300 + 7 + 50 + 20 = 4587; the empty folders add nothing.
  EXPECT_EQ(r.freed, 4096u + 100 + 10 + 300 + 7 + 50 + 20);
  // `symlink_status` checks the entry itself, so a left-behind link would still be seen.
  for (const std::string& p : want) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  // Games, other files and what the links point to stay.
  EXPECT_TRUE(fs::exists(card() / "ISO" / "b.iso"));
  EXPECT_TRUE(fs::exists(card() / "ISO" / "notes.txt"));
  EXPECT_TRUE(fs::exists(card() / "PSP" / "SAVEDATA" / "SAVE1" / "DATA.BIN"));
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "Out.iso"));
  EXPECT_TRUE(fs::is_symlink(card() / "ISO" / "link.iso"));

  CardContents after = read_card(card().string(), on("FAT32"));
  for (const CardProblem& p : after.problems) {
    EXPECT_NE(p.kind, "macos") << p.path;
    EXPECT_NE(p.kind, "temp") << p.path;
  }
  // A second clean finds nothing, so repeating it is harmless.
  CleanResult again = clean_card(card().string());
  EXPECT_TRUE(again.removed.empty());
  EXPECT_EQ(again.freed, 0u);
}

// A copy in progress holds its target; its temporary file is no leftover until it is let go.
TEST_F(CardOnDisk, CleanPassesOverATemporaryFileThatAJobIsWriting) {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread job([&] {
    // The claim on c.iso lives until the thread's lambda returns, which happens only after the
    // main thread sets `done`.
    writers::Claim claim = writers::claim(card() / "ISO" / "c.iso");
    std::unique_lock lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(m);
    // Cleaning must not start before the claim is held, or the temporary file could be removed as
    // a leftover.
    cv.wait(lock, [&] { return held; });
  }
  CleanResult r = clean_card(card().string());
  EXPECT_EQ(std::count(r.removed.begin(), r.removed.end(), at("ISO/c.iso.tstmp")), 0);
  EXPECT_TRUE(fs::exists(card() / "ISO" / "c.iso.tstmp"));
  EXPECT_FALSE(r.removed.empty());  // the macOS leftovers still go
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // Joining ensures the claim has been released before the second clean runs.
  job.join();
  r = clean_card(card().string());
  // Only the temporary file is left, since the first clean already removed the macOS leftovers.
  EXPECT_EQ(r.removed, std::vector<std::string>{at("ISO/c.iso.tstmp")});
  EXPECT_FALSE(fs::exists(card() / "ISO" / "c.iso.tstmp"));
}

TEST_F(CardOnDisk, RemovesImagesAndGameFolders) {
  const std::uint64_t iso = fs::file_size(card() / "ISO" / "b.iso");
  const std::uint64_t folder = fs::file_size(card() / "PSP/GAME/HOMEBREW/EBOOT.PBP") + 5 + 20;
  // The duplicate b.iso and the folder's trailing slash must yield each game once, in the spelling
  // `read_card` uses.
  RemoveResult r =
      remove_games(card().string(), {at("ISO/b.iso"), at("PSP/GAME/HOMEBREW/"), at("ISO/b.iso")});
  EXPECT_EQ(r.removed, (std::vector<std::string>{at("ISO/b.iso"), at("PSP/GAME/HOMEBREW")}));
  EXPECT_EQ(r.freed, iso + folder);
  EXPECT_FALSE(fs::exists(card() / "ISO" / "b.iso"));
  EXPECT_FALSE(fs::exists(card() / "PSP" / "GAME" / "HOMEBREW"));
  EXPECT_TRUE(fs::exists(card() / "ISO" / "sub" / "a.cso"));
  EXPECT_TRUE(fs::exists(card() / "PSP" / "GAME" / "BROKEN" / "EBOOT.PBP"));

  // An image in a sub-folder, and a path that is its card's own spelling of the ISO folder.
  r = remove_games(card().string() + "/", {at("ISO/sub/a.cso")});
  EXPECT_EQ(r.removed, std::vector<std::string>{at("ISO/sub/a.cso")});
  // Removing the last image in a sub-folder leaves the folder in place.
  EXPECT_TRUE(fs::is_directory(card() / "ISO" / "sub"));
}

TEST_F(CardOnDisk, RefusesAnythingButGamesAndRemovesNothing) {
  // A sibling whose path starts with the card's path, to show a plain string prefix test is not
  // enough.
  write_file(tmp_ / "card-other" / "ISO" / "x.iso", "x");
  fs::create_directory_symlink(tmp_ / "outside", card() / "PSP" / "GAME" / "LINKED");
  write_file(tmp_ / "outside" / "EBOOT.PBP", "pbp");
  // The whole temporary tree, the outside folder included, is snapshot so that any removal
  // anywhere shows up.
  const std::map<std::string, std::string> before = tree_snapshot(tmp_.path());
  const std::string c = card().string();
  const std::string cases[] = {
      (tmp_ / "outside" / "Out.iso").string(),           // outside the card
      (tmp_ / "card-other" / "ISO" / "x.iso").string(),  // a card whose name begins alike
      c + "/ISO/../ISO/b.iso",                           // ".."
      c + "/ISO/sub/../../PSP/GAME/HOMEBREW",
      c + "/./ISO/b.iso",
      c + "//ISO/b.iso",
      "ISO/b.iso",                // not a path of the card
      c + "/ISO/link.iso",        // a link to an image outside
      c + "/ISO/linked/Out.iso",  // through a linked folder
      c + "/PSP/GAME/LINKED",     // a linked game folder
      c + "/ISO/notes.txt",       // not an image
      c + "/ISO/c.iso.tstmp",
      c + "/ISO/._b.iso",  // a leftover, not a game
      c + "/ISO",          // the folders themselves
      c + "/ISO/sub",
      c + "/PSP/GAME",
      c + "/PSP",
      c,
      c + "/PSP/GAME/NOEBOOT",             // a folder without a game
      c + "/PSP/GAME/HOMEBREW/EBOOT.PBP",  // a file inside a game
      c + "/PSP/GAME/HOMEBREW/DATA",
      c + "/PSP/SAVEDATA/SAVE1",  // saves are no games
      c + "/ISO/gone.iso",        // nothing there
      c + "/b.iso",
      std::string("/"),
      std::string(),
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    // Alone, and behind a path that would be removed.
    for (const auto& paths :
         {std::vector<std::string>{bad}, std::vector<std::string>{c + "/ISO/b.iso", bad}}) {
      // A refused path anywhere in the list must refuse the whole call, with the message naming
      // that path, even when a valid game comes before it.
      std::optional<std::string> why = refusal(c, paths);
      ASSERT_TRUE(why);
      EXPECT_EQ(*why, "Not a game on this card: " + bad);
      EXPECT_THROW(remove_games(c, paths), Error);
    }
  }
  // Nothing changed, so the valid b.iso listed first in each pair was not removed either.
  EXPECT_EQ(tree_snapshot(tmp_.path()), before);
}

}  // namespace
}  // namespace tess::psp::card_contents
