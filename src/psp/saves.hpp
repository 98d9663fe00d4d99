// Game saves: the save folders in a card's PSP/SAVEDATA, their backups in the save store on
// this computer, and their way back onto a card.
//
// The store is a folder (the setting "saves_dir"; empty means "Saves" beside the settings
// folder) that holds, for every save folder backed up, "<store>/<folder>/<id>/", one
// snapshot of the save's files per backup, and beside it "<id>.json", the snapshot's
// manifest: when it was taken, its size and files, the card it came from, the save's titles
// and a content digest. A snapshot counts (is listed, restored, compared) only once both are
// there: a backup copies into "<id>.partial", writes the manifest and renames the folder into
// place, so a backup cut short leaves nothing that counts. A backup whose content digest is
// that of the newest snapshot of its folder stores nothing ("unchanged"). Snapshots stay
// until deleted.
//
// A restore first takes what the card holds under that folder as a snapshot (so a restore
// can itself be undone), copies the snapshot into "<folder>.tstmp" beside the save, flushes
// it and swaps it in: in one step where the file system can exchange two folders, else by
// renaming the old folder to "<folder>.tsold" and the new one into place. Either way a card
// pulled out mid-restore holds the old save or the new one, whole (in the second case, for
// the moment between the two renames, the old one under "<folder>.tsold", where the listing
// and a backup find it and which the next restore of that folder puts back).
//
// Files are copied by the copy engine (transfer::copy_files: temporary file, stable storage,
// rename). A job holds the store's folder of each save it writes and the card's save folder
// (psp/writers.hpp), so a second job on the same save, or a delete of one of its snapshots,
// fails with "{name} is being written by another job".
//
// backup and restore run on the caller's thread and report through `work` (psp/work.hpp);
// the rest answers at once. Failures are tess::NotFound (a missing card, save or snapshot)
// or tess::Error; a stop throws Cancelled after putting back what was being written.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "psp/work.hpp"

namespace tess::psp::saves {

// The card's save folder, relative to the card root.
inline constexpr std::string_view SAVEDATA_DIR = "PSP/SAVEDATA";

// Where the store is now: the setting "saves_dir", else "Saves" beside the settings folder.
std::filesystem::path store_dir();

// Whether `rel`, a path relative to a card's root ("/"-separated), lies inside PSP/SAVEDATA
// (the folder itself does not), letters compared without regard to ASCII case as the cards'
// file systems compare them. The writers of whole cards (the recipe build's firmware, a card
// image) leave such paths alone.
bool in_savedata(std::string_view rel);

// Whether `name` can name a save folder: one plain folder name, not hidden, not one of the
// working names of a restore.
bool valid_folder_name(std::string_view name);

// How a save on the card stands against the store's newest snapshot of its folder, by size
// and newest file time (file systems keep times to 2 seconds).
struct Backed {
  std::string snapshot;  // the newest snapshot's id
  std::string newer;     // "same", "card" or "store"
};
BOOST_DESCRIBE_STRUCT(Backed, (), (snapshot, newer))

// One save folder of a card.
struct CardSave {
  std::string folder;
  std::optional<std::string> game_id;  // the first nine characters, when they are a game id
  std::optional<std::string> title;    // TITLE, else SAVEDATA_TITLE
  std::optional<std::string> detail;   // SAVEDATA_TITLE (when it is not the title), SAVEDATA_DETAIL
  std::uint64_t size = 0;
  double modified = 0.0;            // the newest file time (the folder's own when it holds none)
  std::optional<std::string> icon;  // the path of its ICON0.PNG
  std::optional<Backed> backup;     // none when the store holds no snapshot of the folder
};
BOOST_DESCRIBE_STRUCT(CardSave, (), (folder, game_id, title, detail, size, modified, icon, backup))

// Every folder in the card's PSP/SAVEDATA, by title (ignoring case; saves without one last),
// then folder name. A damaged or missing PARAM.SFO leaves title and detail null; a folder
// that cannot be read is listed with size 0. A card without PSP/SAVEDATA has none. Throws
// NotFound("Card path not found: {card}") when the card is not a folder.
std::vector<CardSave> list_card_saves(const std::string& card);

// One snapshot in the store.
struct Snapshot {
  std::string id;  // "YYYYMMDD-HHMMSS" in UTC, with "-2", "-3"… when taken in the same second
  double taken = 0.0;
  std::uint64_t size = 0;
  std::string source;  // the card it was taken from
};
BOOST_DESCRIBE_STRUCT(Snapshot, (), (id, taken, size, source))

// One save folder in the store, with the titles and icon of its newest snapshot.
struct StoredSave {
  std::string folder;
  std::optional<std::string> game_id;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::optional<std::string> icon;  // the path of the newest snapshot's ICON0.PNG
  std::vector<Snapshot> snapshots;  // newest first
};
BOOST_DESCRIBE_STRUCT(StoredSave, (), (folder, game_id, title, detail, icon, snapshots))

// The store's save folders that hold a snapshot, ordered as list_card_saves orders. A missing
// store holds none; a snapshot whose manifest is unreadable is passed over.
std::vector<StoredSave> list_store();

// The ICON0.PNG of a card's save, or of a stored snapshot; none when the names are not plain
// or there is no such file.
std::optional<std::filesystem::path> card_icon(const std::string& card, std::string_view folder);
std::optional<std::filesystem::path> snapshot_icon(std::string_view folder, std::string_view id);

// Removes one snapshot, its manifest first so it stops counting at once. False when there is
// no such snapshot (names that are not plain included). Throws Error when a job holds the
// folder, or when the removal fails.
bool delete_snapshot(std::string_view folder, std::string_view id);

// What became of one save folder in a backup.
struct BackedUp {
  std::string folder;
  std::string snapshot;    // the snapshot that holds it now
  bool unchanged = false;  // true when that is an earlier snapshot with the same content
  std::uint64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(BackedUp, (), (folder, snapshot, unchanged, size))

struct BackupResult {
  std::vector<BackedUp> saves;  // in the order backed up
  std::uint64_t stored = 0;     // new snapshots
  std::uint64_t unchanged = 0;
};
BOOST_DESCRIBE_STRUCT(BackupResult, (), (saves, stored, unchanged))

// Backs up the card's save folders named in `folders` (every folder of the card when it is
// empty), one after another, in the order given (for all: the order of list_card_saves).
// Logs "{folder}: saved as {id}" or "{folder}: unchanged (as {id})" for each. Throws
// NotFound for a missing card or a named save it does not hold, before anything is written;
// Error for names that are not plain. When stopped, the snapshot being written is removed
// whole, what was stored before stays, and the work keeps the BackupResult of the folders
// done; then Cancelled.
BackupResult backup(const std::string& card, const std::vector<std::string>& folders, Work& work);

// One snapshot to put back on a card.
struct RestoreItem {
  std::string folder;
  std::string snapshot;
};

struct Restored {
  std::string folder;
  std::string snapshot;
  std::optional<std::string> kept;  // the snapshot that holds what the card had; none if nothing
};
BOOST_DESCRIBE_STRUCT(Restored, (), (folder, snapshot, kept))

struct RestoreResult {
  std::vector<Restored> restored;
  std::vector<std::string> warnings;  // one sentence each
};
BOOST_DESCRIBE_STRUCT(RestoreResult, (), (restored, warnings))

// Writes each snapshot into PSP/SAVEDATA/<folder> on the card (creating PSP/SAVEDATA when
// missing), in order, as the header tells: the save there first taken as a snapshot, the
// new one written beside it and swapped in. The warnings, worked out first, name a save whose
// game is neither on the card nor in the library, and one whose game the card holds in
// another region's release (which will not read it). Throws NotFound for a missing card or
// snapshot before anything is written; Error when the card's file system changes under the
// restore (a card taken out) before a swap, leaving the old save in place. When stopped, the
// save being written is left as it was (the snapshot taken of it stays), the work keeps the
// RestoreResult of the folders done, then Cancelled.
RestoreResult restore(const std::string& card, const std::vector<RestoreItem>& items, Work& work);

}  // namespace tess::psp::saves
