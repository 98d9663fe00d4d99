// The save store: the card's saves listed from their own PARAM.SFO, backups into the store
// (once per content), restores that keep what was on the card, and what stays whole when a
// backup or restore is stopped part way or the card is pulled out.
#include "psp/saves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "psp/config.hpp"
#include "psp/transfer.hpp"
#include "support/library_fixtures.hpp"
#include "support/mounts.hpp"
#include "support/recording_work.hpp"
#include "support/save_fixtures.hpp"
#include "support/test_server.hpp"
#include "support/tree_snapshot.hpp"

namespace tess::psp::saves {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::RecordingWork;
using test::SaveSpec;

// The first nine characters of each folder name are a game id, which the listing takes as the
// save's game_id.
constexpr const char* RR = "ULUS10041DATA00";
constexpr const char* LUMINES = "ULES00151SAVE";

// The names in a folder, sorted; none for a missing folder.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form keeps a missing folder from throwing; the loop ends at the first error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Stops `work` at the first report for which `at` holds, telling it the phase last reported.
void stop_when(RecordingWork& work,
               std::function<bool(const RecordingWork::Report&, const std::string& phase)> at) {
  // The phase lives in a shared_ptr so every copy of the handler sees the same value.
  auto phase = std::make_shared<std::string>();
  // work is captured by reference and must outlive the handler. A stop is requested on every
  // matching report, not just the first one.
  work.on_report = [&work, phase, at = std::move(at)](const RecordingWork::Report& r) {
    if (r.kind == "phase") *phase = r.text;
    if (at(r, *phase)) work.request_stop();
  };
}

class Saves : public ::testing::Test {
 protected:
  fs::path card() const { return work_ / "card"; }
  fs::path on_card(const std::string& folder) const { return card() / "PSP/SAVEDATA" / folder; }
  // HOME is the work folder, so the store's default place is "Saves" in it.
  fs::path store() const { return work_ / "Saves"; }
  fs::path snapshot(const std::string& folder, const std::string& id) const {
    return store() / folder / id;
  }

  // An empty folder list backs up every save on the card.
  BackupResult backup_all() {
    RecordingWork work;
    return backup(card().string(), {}, work);
  }

  // work_ is declared before home_, so HOME points at the folder only while it exists, and HOME is
  // restored before the folder is removed.
  test::TempDir work_;
  test::ScopedEnv home_{"HOME", work_.path().string()};
};

// True only for a path strictly below PSP/SAVEDATA at the card's root. Case is ignored, and "."
// parts and doubled slashes are collapsed, so "./PSP//SAVEDATA/X/" counts.
TEST(SavesPaths, InSavedataIsTheInsideOfTheCardsSaveFolder) {
  const struct {
    const char* rel;
    bool inside;
  } cases[] = {
      {"PSP/SAVEDATA/ULUS10041DATA00/DATA.BIN", true},
      {"psp/savedata/x", true},
      {"./PSP//SAVEDATA/X/", true},
      {"PSP/SAVEDATA", false},
      {"PSP/SAVEDATA/", false},
      {"PSP/GAME/X/EBOOT.PBP", false},
      {"SAVEDATA/X", false},
      {"ISO/PSP/SAVEDATA/X", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_savedata(c.rel), c.inside) << c.rel;

  for (const char* ok : {"ULUS10041DATA00", "MYSAVE", "a b"}) EXPECT_TRUE(valid_folder_name(ok));
  // Refused names: empty, "." or "..", hidden, holding a path separator, or ending in a working
  // suffix in either case.
  for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "X.tstmp", "X.TSOLD"}) {
    EXPECT_FALSE(valid_folder_name(bad)) << bad;
  }
}

TEST_F(Saves, ListsEverySaveWithItsOwnTitlesAndDamagedOnesWithout) {
  test::make_save(on_card(RR), {.title = "Ridge Racer", .save_title = "Career", .detail = "Lap 3"});
  test::set_mtime(on_card(RR) / "PARAM.SFO", 1000);
  test::set_mtime(on_card(RR) / "ICON0.PNG", 1000);
  test::set_mtime(on_card(RR) / "DATA.BIN", 2000);
  test::make_save(on_card("ULJS00001SAVE"), {.title = "ape academy", .icon = false});
  // A PARAM.SFO cut short inside its index, and one missing altogether.
  test::make_save(on_card(LUMINES));
  test::write_file(on_card(LUMINES) / "PARAM.SFO",
                   test::save_sfo("Lumines", "Puzzle", "Stage 9").substr(0, 40));
  test::write_file(on_card("HOMEBREW") / "GAME.DAT", "12345");
  // What is no save: a file, a restore's working copy, macOS bookkeeping.
  test::write_file(card() / "PSP/SAVEDATA/README.TXT", "x");
  test::make_save(on_card(std::string(RR) + ".tstmp"));
  test::write_file(card() / "PSP/SAVEDATA/._ULUS10041DATA00", "x");

  std::vector<CardSave> saves = list_card_saves(card().string());
  std::vector<std::string> order;
  for (const auto& s : saves) order.push_back(s.folder);
  // The two saves with titles come first, "ape academy" before "Ridge Racer" regardless of case,
  // followed by the two without titles.
  EXPECT_EQ(order, (std::vector<std::string>{"ULJS00001SAVE", RR, "HOMEBREW", LUMINES}));

  const CardSave& rr = saves[1];
  EXPECT_EQ(rr.game_id, "ULUS10041");
  EXPECT_EQ(rr.title, "Ridge Racer");
  // The detail joins the save's own title and its detail line with a newline.
  EXPECT_EQ(rr.detail, "Career\nLap 3");
  // Size is the sum of the save's files.
  EXPECT_EQ(rr.size, fs::file_size(on_card(RR) / "PARAM.SFO") +
                         test::icon_bytes("Ridge Racer").size() + std::string("progress 1").size());
  // The newest file, DATA.BIN at 2000, sets the modified time.
  EXPECT_DOUBLE_EQ(rr.modified, 2000.0);
  EXPECT_EQ(rr.icon, (on_card(RR) / "ICON0.PNG").string());
  EXPECT_FALSE(rr.backup);
  EXPECT_FALSE(saves[0].icon);

  for (const CardSave* damaged : {&saves[2], &saves[3]}) {
    EXPECT_FALSE(damaged->title) << damaged->folder;
    EXPECT_FALSE(damaged->detail) << damaged->folder;
  }
  // HOMEBREW's name holds no id, and its size is GAME.DAT's 5 bytes alone. The Lumines save still
  // takes its id from its folder name and has its icon file.
  EXPECT_FALSE(saves[2].game_id);
  EXPECT_EQ(saves[2].size, 5u);
  EXPECT_EQ(saves[3].game_id, "ULES00151");
  EXPECT_TRUE(saves[3].icon);

  // A card without saves has none; no card at all is a failure.
  fs::create_directories(work_ / "empty");
  EXPECT_TRUE(list_card_saves((work_ / "empty").string()).empty());
  EXPECT_THROW(list_card_saves((work_ / "gone").string()), NotFound);
}

TEST_F(Saves, BackupStoresEachContentOnceAndSaysUnchanged) {
  test::make_save(on_card(RR), {.data = "lap 1"});
  test::make_save(on_card(LUMINES), {.title = "Lumines", .extra = 3000});
  for (const char* folder : {RR, LUMINES}) {
    // All files get the same time, 1000, so a later write at 5000 is plainly newer.
    for (const auto& f : fs::directory_iterator(on_card(folder))) test::set_mtime(f.path(), 1000);
  }

  RecordingWork first;
  BackupResult r = backup(card().string(), {}, first);
  ASSERT_EQ(r.saves.size(), 2u);
  EXPECT_EQ(r.stored, 2u);
  EXPECT_EQ(r.unchanged, 0u);
  for (const auto& b : r.saves) {
    EXPECT_FALSE(b.unchanged);
    EXPECT_EQ(test::content_digest(snapshot(b.folder, b.snapshot)),
              test::content_digest(on_card(b.folder)));
  }
  // The log follows the save order, Lumines before Ridge Racer.
  EXPECT_EQ(first.texts("log"),
            (std::vector<std::string>{std::string(LUMINES) + ": saved as " + r.saves[0].snapshot,
                                      std::string(RR) + ": saved as " + r.saves[1].snapshot}));
  ASSERT_EQ(first.texts("item_done").size(), 2u);
  for (const auto& s : list_card_saves(card().string())) {
    ASSERT_TRUE(s.backup) << s.folder;
    // newer says which side is more recent: "same" right after a backup, "card" after the card's
    // file changes, and "store" after a restore.
    EXPECT_EQ(s.backup->newer, "same");
  }

  // The same content again: nothing is stored, and the log says so.
  const auto store_before = test::tree_snapshot(store());
  RecordingWork second;
  BackupResult again = backup(card().string(), {}, second);
  EXPECT_EQ(again.stored, 0u);
  EXPECT_EQ(again.unchanged, 2u);
  EXPECT_EQ(again.saves[1].snapshot, r.saves[1].snapshot);
  EXPECT_EQ(second.texts("log")[1],
            std::string(RR) + ": unchanged (as " + r.saves[1].snapshot + ")");
  EXPECT_EQ(test::tree_snapshot(store()), store_before);

  // A changed save gets a snapshot of its own; the store lists the newest first.
  test::write_file(on_card(RR) / "DATA.BIN", "lap 2");
  test::set_mtime(on_card(RR) / "DATA.BIN", 5000);
  std::vector<CardSave> now = list_card_saves(card().string());
  EXPECT_EQ(now[1].backup->newer, "card");
  RecordingWork third;
  // Naming RR limits the backup to that one save.
  BackupResult changed = backup(card().string(), {RR}, third);
  ASSERT_EQ(changed.saves.size(), 1u);
  EXPECT_EQ(changed.stored, 1u);
  EXPECT_NE(changed.saves[0].snapshot, r.saves[1].snapshot);

  // The store lists folders in the same order as the card, and each folder's snapshots newest
  // first. The icon path points into the newest snapshot.
  std::vector<StoredSave> stored = list_store();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].folder, RR);
  EXPECT_EQ(stored[1].title, "Ridge Racer");
  EXPECT_EQ(stored[1].detail, "Career\nLap 1");
  EXPECT_EQ(stored[1].game_id, "ULUS10041");
  EXPECT_EQ(stored[1].icon, (snapshot(RR, changed.saves[0].snapshot) / "ICON0.PNG").string());
  ASSERT_EQ(stored[1].snapshots.size(), 2u);
  EXPECT_EQ(stored[1].snapshots[0].id, changed.saves[0].snapshot);
  EXPECT_EQ(stored[1].snapshots[1].id, r.saves[1].snapshot);
  EXPECT_EQ(stored[1].snapshots[0].source, card().string());
  EXPECT_EQ(stored[1].snapshots[0].size, changed.saves[0].size);
  EXPECT_EQ(test::read_file(snapshot(RR, r.saves[1].snapshot) / "DATA.BIN"), "lap 1");
}

// Every named save and the card itself are checked before any work starts. A missing one throws
// NotFound with no store folder created and no report made.
TEST_F(Saves, NamedSavesThatAreNotThereFailBeforeAnythingIsStored) {
  test::make_save(on_card(RR));
  RecordingWork work;
  EXPECT_THROW(backup(card().string(), {RR, "NOSUCHSAVE"}, work), NotFound);
  EXPECT_THROW(backup((work_ / "gone").string(), {}, work), NotFound);
  EXPECT_THROW(restore(card().string(), {{RR, "20250101-000000"}}, work), NotFound);
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_TRUE(work.reports().empty());
}

// A restore first keeps the card's current save as a new snapshot, then puts the chosen one in its
// place. kept names that new snapshot.
TEST_F(Saves, RestorePutsTheSnapshotBackAndKeepsWhatWasThereAsOne) {
  test::make_save(on_card(RR), {.data = "old progress"});
  for (const auto& f : fs::directory_iterator(on_card(RR))) test::set_mtime(f.path(), 1000);
  const std::string id = backup_all().saves.at(0).snapshot;
  const std::string old = test::content_digest(on_card(RR));

  // The card's save moves on: more progress and a file more.
  test::make_save(on_card(RR), {.data = "new progress", .extra = 10});
  for (const auto& f : fs::directory_iterator(on_card(RR))) test::set_mtime(f.path(), 5000);
  const std::string newer = test::content_digest(on_card(RR));

  RecordingWork work;
  RestoreResult r = restore(card().string(), {{RR, id}}, work);
  ASSERT_EQ(r.restored.size(), 1u);
  EXPECT_EQ(r.restored[0].snapshot, id);
  ASSERT_TRUE(r.restored[0].kept);
  EXPECT_NE(*r.restored[0].kept, id);
  EXPECT_EQ(test::content_digest(on_card(RR)), old);
  // The kept snapshot holds the newer save that the restore replaced.
  EXPECT_EQ(test::content_digest(snapshot(RR, *r.restored[0].kept)), newer);
  // Only the save itself is left in the card's save folder.
  EXPECT_EQ(names_in(card() / "PSP/SAVEDATA"), std::vector<std::string>{RR});
  EXPECT_EQ(work.texts("log").back(), std::string(RR) + ": restored " + id);
  // The card holds the older save again; the store's newest is the one it replaced.
  std::vector<CardSave> listed = list_card_saves(card().string());
  EXPECT_EQ(listed[0].backup->snapshot, *r.restored[0].kept);
  EXPECT_EQ(listed[0].backup->newer, "store");

  // Onto a card that has no save folder yet: nothing to keep.
  fs::create_directories(work_ / "blank");
  RecordingWork onto_blank;
  RestoreResult blank = restore((work_ / "blank").string(), {{RR, id}}, onto_blank);
  // With no save on the card there is nothing to keep, and the save folder path is created.
  EXPECT_FALSE(blank.restored[0].kept);
  EXPECT_EQ(test::content_digest(work_ / "blank/PSP/SAVEDATA" / RR), old);
}

TEST_F(Saves, AStopDuringABackupLeavesTheCardAndTheStoreWhole) {
  struct Case {
    const char* name;
    std::function<bool(const RecordingWork::Report&, const std::string&)> at;
    std::size_t rr_snapshots;  // Ridge Racer's snapshots after the stop; Lumines is second
  };
  const Case cases[] = {
      {"in the first save's copy", [](const auto& r, const auto&) { return r.kind == "advance"; },
       1},
      {"as the second save begins",
       [](const auto& r, const auto&) { return r.kind == "item" && r.text == LUMINES; }, 2},
      {"in the second save's copy",
       [seen = std::make_shared<bool>(false)](const auto& r, const auto&) {
         if (r.kind == "item") *seen = r.text == LUMINES;
         return *seen && r.kind == "advance";
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().string());
    const fs::path card = dir / "card", store = dir / "Saves";
    // The extra file, one byte over a chunk, makes each copy take two chunks, so "advance" reports
    // fall inside it.
    test::make_save(card / "PSP/SAVEDATA" / RR, {.data = "v1", .extra = transfer::CHUNK + 1});
    test::make_save(card / "PSP/SAVEDATA" / LUMINES, {.data = "v1", .extra = transfer::CHUNK + 1});
    RecordingWork earlier;
    backup(card.string(), {RR, LUMINES}, earlier);
    const std::string rr_v1 = test::content_digest(card / "PSP/SAVEDATA" / RR);
    for (const char* f : {RR, LUMINES}) {
      // Writing v2 makes both saves differ from their v1 snapshots, so the stopped backup has
      // something to store.
      test::write_file(card / "PSP/SAVEDATA" / f / "DATA.BIN", "v2");
    }
    const auto card_before = test::tree_snapshot(card);
    const auto lumines_before = test::tree_snapshot(store / LUMINES);

    RecordingWork work;
    stop_when(work, c.at);
    EXPECT_THROW(backup(card.string(), {RR, LUMINES}, work), Cancelled);

    EXPECT_EQ(test::tree_snapshot(card), card_before);
    // Lumines' store folder is as it was; Ridge Racer has its new snapshot whole, or none.
    EXPECT_EQ(test::tree_snapshot(store / LUMINES), lumines_before);
    std::vector<StoredSave> stored = list_store();
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_EQ(stored[1].folder, RR);
    ASSERT_EQ(stored[1].snapshots.size(), c.rr_snapshots);
    // A leftover working copy would break this count.
    EXPECT_EQ(names_in(store / RR).size(), 2 * c.rr_snapshots);  // folders and manifests only
    EXPECT_EQ(test::content_digest(store / RR / stored[1].snapshots.front().id),
              c.rr_snapshots == 2 ? test::content_digest(card / "PSP/SAVEDATA" / RR) : rr_v1);
    // stored in the kept result counts the snapshots finished before the stop: 0 when RR's copy is
    // cut, 1 after it.
    const json::value kept = work.kept();
    EXPECT_EQ(kept.at("stored").to_number<int>(), static_cast<int>(c.rr_snapshots - 1));
  }
}

TEST_F(Saves, AStopDuringARestoreLeavesTheCardsSaveAndTheStoreWhole) {
  struct Case {
    const char* name;
    std::function<bool(const RecordingWork::Report&, const std::string&)> at;
    bool kept;  // whether the card's save was taken into the store before the stop
  };
  const Case cases[] = {
      {"while the save on the card is kept",
       [](const auto& r, const auto& phase) {
         return r.kind == "advance" && phase.starts_with("Keeping");
       },
       false},
      {"at the first chunk written",
       [](const auto& r, const auto& phase) {
         return r.kind == "advance" && phase.starts_with("Writing");
       },
       true},
      {"with every file written, before the swap",
       [size = std::make_shared<double>()](const auto& r, const auto& phase) {
         // The item counts the save kept and the one written: its last chunk ends it.
         if (r.kind == "item") *size = r.amount;
         return r.kind == "advance" && phase.starts_with("Writing") && r.amount == *size;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().string());
    const fs::path card = dir / "card", store = dir / "Saves";
    const fs::path save = card / "PSP/SAVEDATA" / RR;
    // The two versions differ in both data and size, so digests tell the card's save from the
    // snapshot's.
    test::make_save(save, {.data = "v1", .extra = transfer::CHUNK + 1});
    RecordingWork earlier;
    const std::string id = backup(card.string(), {}, earlier).saves.at(0).snapshot;
    test::make_save(save, {.data = "v2", .extra = transfer::CHUNK + 2});
    const std::string on_card = test::content_digest(save);
    const std::string in_store = test::content_digest(store / RR / id);

    RecordingWork work;
    stop_when(work, c.at);
    EXPECT_THROW(restore(card.string(), {{RR, id}}, work), Cancelled);

    EXPECT_EQ(test::content_digest(save), on_card);
    // No working copy is left beside the save, whatever the stop point.
    EXPECT_EQ(names_in(card / "PSP/SAVEDATA"), std::vector<std::string>{RR});
    EXPECT_EQ(test::content_digest(store / RR / id), in_store);
    std::vector<StoredSave> stored = list_store();
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored[0].snapshots.size(), c.kept ? 2u : 1u);
    // Each snapshot adds two names to the store folder.
    EXPECT_EQ(names_in(store / RR).size(), c.kept ? 4u : 2u);
    if (c.kept) {
      EXPECT_EQ(test::content_digest(store / RR / stored[0].snapshots[0].id), on_card);
    }
    // A stopped restore reports nothing as restored, even when the kept snapshot was finished.
    EXPECT_TRUE(work.kept().at("restored").as_array().empty());
  }
}

// A restore warns but still writes the save in two cases: when the card holds the game under
// another region's id, and when the save's id is neither on the card nor in the configured
// library. The card's own release, a library game and a folder without an id give no warning.
TEST_F(Saves, RestoreWarnsOfGamesThatAreMissingOrOfAnotherRegion) {
  // The card holds the European Ridge Racer; the library holds Lumines.
  test::write_file(card() / "ISO/rr.iso",
                   test::make_game_iso(work_.path(), "Ridge Racer", "UCES00001"));
  test::write_file(work_ / "library/Lumines.iso",
                   test::make_game_iso(work_.path(), "Lumines", "ULUS10046"));
  config::save({{"library_dir", (work_ / "library").string()}});

  const fs::path source = work_ / "old-card";
  const struct {
    const char* folder;
    const char* title;
  } saves[] = {{"UCUS98615DATA", "Ridge Racer"},  // the North American release
               {"UCES00001DATA", "Ridge Racer"},  // the card's own
               {"ULUS10046SAVE", "Lumines"},      // in the library
               {"NPJH00099SAVE", "Unknown Game"},
               {"HOMEBREW", "Homebrew"}};
  std::vector<RestoreItem> items;
  for (const auto& s : saves)
    test::make_save(source / "PSP/SAVEDATA" / s.folder, {.title = s.title});
  RecordingWork taking;
  for (const auto& b : backup(source.string(), {}, taking).saves)
    items.push_back({b.folder, b.snapshot});

  RecordingWork work;
  RestoreResult r = restore(card().string(), items, work);
  EXPECT_EQ(r.restored.size(), 5u);
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{
                "Ridge Racer (UCUS98615DATA): this save is from the North American release "
                "(UCUS98615); the card holds the European release of the game (UCES00001), which "
                "will not read it.",
                "Unknown Game (NPJH00099SAVE): its game (NPJH00099) is neither on the card nor in "
                "the library."}));
  // Each warning is also logged first, with a "Warning: " prefix.
  EXPECT_EQ(work.texts("log").front(), "Warning: " + r.warnings.front());
  // All five saves are restored, the warned ones included.
  for (const auto& s : saves) EXPECT_TRUE(fs::is_directory(on_card(s.folder))) << s.folder;
}

TEST_F(Saves, ASwapCutBetweenItsRenamesIsPutRight) {
  // The old save waits under its working name: the listing and a backup find it there, and
  // the next restore puts it back before it keeps and replaces it.
  test::make_save(on_card(std::string(RR) + ".tsold"), {.data = "old"});
  const std::string old = test::content_digest(on_card(std::string(RR) + ".tsold"));
  std::vector<CardSave> listed = list_card_saves(card().string());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].folder, RR);
  EXPECT_EQ(listed[0].title, "Ridge Racer");
  const std::string old_id = backup_all().saves.at(0).snapshot;
  EXPECT_EQ(test::content_digest(snapshot(RR, old_id)), old);

  test::make_save(work_ / "other/PSP/SAVEDATA" / RR, {.data = "other"});
  RecordingWork taking;
  const std::string other_id = backup((work_ / "other").string(), {}, taking).saves.at(0).snapshot;
  RecordingWork work;
  RestoreResult r = restore(card().string(), {{RR, other_id}}, work);
  // The newest snapshot of the folder is the other card's, so the old save is kept anew.
  ASSERT_TRUE(r.restored[0].kept);
  EXPECT_EQ(test::content_digest(snapshot(RR, *r.restored[0].kept)), old);
  EXPECT_EQ(test::read_file(on_card(RR) / "DATA.BIN"), "other");
  // The .tsold folder is gone, because the restore moved it back under its own name before keeping
  // it.
  EXPECT_EQ(names_in(card() / "PSP/SAVEDATA"), std::vector<std::string>{RR});
}

// The fake card cannot exchange two folders in one step: the restore renames twice.
TEST_F(Saves, RestoreRenamesTwiceWhereTheCardCannotExchange) {
  // Runs only where the fake card mount can be set up.
  if (auto why = test::FakeCardMount::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(card());
  test::FakeCardMount mount(card(), {});
  test::make_save(work_ / "from/PSP/SAVEDATA" / RR, {.data = "restored"});
  RecordingWork taking;
  const std::string id = backup((work_ / "from").string(), {}, taking).saves.at(0).snapshot;
  test::make_save(on_card(RR), {.data = "replaced"});
  const std::string replaced = test::content_digest(on_card(RR));

  RecordingWork work;
  RestoreResult r = restore(card().string(), {{RR, id}}, work);
  EXPECT_EQ(test::content_digest(on_card(RR)), test::content_digest(snapshot(RR, id)));
  EXPECT_EQ(test::content_digest(snapshot(RR, *r.restored[0].kept)), replaced);
  EXPECT_EQ(names_in(card() / "PSP/SAVEDATA"), std::vector<std::string>{RR});
}

// A card pulled out while a restore runs: afterwards it holds the old save or the new one,
// whole, whatever the moment.
TEST(SavesOnARealCard, APulledCardHoldsTheOldSaveOrTheNewOneWhole) {
  if (auto why = test::LoopCard::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::function<bool(const RecordingWork::Report&, const std::string&)> at;
    bool new_save;  // what the card holds afterwards
  };
  const Case cases[] = {
      {"as the writing begins",
       [](const auto& r, const auto&) {
         return r.kind == "phase" && r.text.starts_with("Writing");
       },
       false},
      {"after the first chunk written",
       [](const auto& r, const auto& phase) {
         return r.kind == "advance" && phase.starts_with("Writing");
       },
       false},
      {"once the new save is in place",
       [](const auto& r, const auto&) {
         return r.kind == "log" && r.text.find(": restored ") != std::string::npos;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::ScopedEnv home("HOME", dir.path().string());
    std::unique_ptr<test::LoopCard> loop;
    try {
      loop = std::make_unique<test::LoopCard>(dir.path(), 32);
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    const fs::path source = dir / "source";
    // The new save spans several chunks and the old one is larger still, so the pull can land in
    // the middle of writing.
    test::make_save(source / "PSP/SAVEDATA" / RR, {.data = "new", .extra = 2 * transfer::CHUNK});
    RecordingWork taking;
    const std::string id = backup(source.string(), {}, taking).saves.at(0).snapshot;
    const std::string new_save = test::content_digest(source / "PSP/SAVEDATA" / RR);
    test::make_save(loop->root() / "PSP/SAVEDATA" / RR,
                    {.data = "old", .extra = 3 * transfer::CHUNK});
    const std::string old_save = test::content_digest(loop->root() / "PSP/SAVEDATA" / RR);

    RecordingWork work;
    auto phase = std::make_shared<std::string>();
    bool pulled = false;
    // The card is pulled once, at the first report the case picks.
    work.on_report = [&](const RecordingWork::Report& r) {
      if (r.kind == "phase") *phase = r.text;
      if (!pulled && c.at(r, *phase)) {
        pulled = true;
        loop->pull();
      }
    };
    try {
      restore(loop->root().string(), {{RR, id}}, work);
    } catch (const Error&) {
      // A card pulled before the swap fails the restore; the card is what is looked at.
    }
    ASSERT_TRUE(pulled);
    // The card is remounted once the pull completes, so its state can be read back.
    ASSERT_TRUE(loop->wait_released());
    loop->mount_again();
    // Cut before the new save is in place, the card keeps the whole old save; cut after, it has
    // the whole new one.
    EXPECT_EQ(test::content_digest(loop->root() / "PSP/SAVEDATA" / RR),
              c.new_save ? new_save : old_save);
  }
}

}  // namespace
}  // namespace tess::psp::saves
