#include "psp/saves.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>
#include <variant>

#include "platform/digest.hpp"
#include "platform/errors.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "psp/card_contents.hpp"
#include "psp/clone.hpp"
#include "psp/config.hpp"
#include "psp/library.hpp"
#include "psp/sfo.hpp"
#include "psp/transfer.hpp"
#include "psp/writers.hpp"

namespace tess::psp::saves {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::TreeFile;

namespace {

// The working names of a restore beside the save: the new copy being written, and the old
// save while two renames take the place of one exchange.
constexpr std::string_view NEW_SUFFIX = card_contents::TEMP_SUFFIX;
constexpr std::string_view OLD_SUFFIX = ".tsold";
// A snapshot being written, in the store.
constexpr std::string_view PARTIAL_SUFFIX = ".partial";
constexpr std::string_view MANIFEST_EXT = ".json";
// A PARAM.SFO is a few kilobytes; anything far larger is not one.
constexpr std::uint64_t SFO_LIMIT = 1 << 20;
// File times on FAT are kept to 2 seconds.
constexpr double SAME_TIME = 2.0;

// What the store keeps of a snapshot besides its files, in "<id>.json".
struct Manifest {
  std::string id;
  double taken = 0.0;
  std::uint64_t size = 0;
  std::string source;
  std::uint64_t files = 0;
  double modified = 0.0;  // the newest file time of the save
  std::string digest;     // content_digest of the snapshot's files
  std::optional<std::string> title;
  std::optional<std::string> detail;
};
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (id, taken, size, source, files, modified, digest, title, detail))

struct SaveText {
  std::optional<std::string> title;
  std::optional<std::string> detail;
};

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         platform::ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD-HHMMSS", then "-N" for the N-th of one second.
bool valid_snapshot_id(std::string_view id) {
  if (id.size() < 15 || id[8] != '-' || !is_digits(id.substr(0, 8)) ||
      !is_digits(id.substr(9, 6))) {
    return false;
  }
  return id.size() == 15 || (id[15] == '-' && is_digits(id.substr(16)));
}

std::optional<std::string> game_id_of(std::string_view folder) {
  if (folder.size() < 9) return std::nullopt;
  for (std::size_t i = 0; i < 9; ++i) {
    char c = folder[i];
    bool ok = i < 4 ? (c >= 'A' && c <= 'Z') : (c >= '0' && c <= '9');
    if (!ok) return std::nullopt;
  }
  return std::string(folder.substr(0, 9));
}

// The region's release that a game id names, by its third letter; none when unknown.
std::optional<std::string_view> region_of(std::string_view game_id) {
  switch (game_id.size() >= 3 ? game_id[2] : '\0') {
    case 'U':
      return "North American";
    case 'E':
      return "European";
    case 'J':
      return "Japanese";
    case 'A':
    case 'H':
      return "Asian";
    case 'K':
      return "Korean";
    default:
      return std::nullopt;
  }
}

// A top-level file of a listing, its name compared without regard to ASCII case.
const TreeFile* find_top(const std::vector<TreeFile>& files, std::string_view name) {
  for (const auto& f : files) {
    if (f.rel.find('/') == std::string::npos && platform::ascii_lower(f.rel) == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> sfo_text(const sfo::SfoMap& map, std::string_view key) {
  const sfo::Value* v = map.find(key);
  const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
  if (!s || platform::trim(*s).empty()) return std::nullopt;
  return *s;
}

// The titles of the save whose files are listed in `files`, from its own PARAM.SFO. A save
// whose PARAM.SFO is missing, unreadable or damaged has none.
SaveText read_text(const fs::path& dir, const std::vector<TreeFile>& files) {
  const TreeFile* f = find_top(files, "param.sfo");
  if (!f || f->size > SFO_LIMIT) return {};
  sfo::SfoMap map;
  try {
    map = sfo::parse_sfo(platform::read_file(dir / f->rel));
  } catch (const Error&) {
    return {};  // an unreadable PARAM.SFO is a damaged save, which is listed all the same
  }
  std::optional<std::string> title = sfo_text(map, "TITLE");
  std::optional<std::string> save_title = sfo_text(map, "SAVEDATA_TITLE");
  std::optional<std::string> save_detail = sfo_text(map, "SAVEDATA_DETAIL");
  SaveText out;
  out.title = title ? title : save_title;
  std::string detail;
  if (title && save_title) detail = *save_title;
  if (save_detail) detail += (detail.empty() ? "" : "\n") + *save_detail;
  if (!detail.empty()) out.detail = std::move(detail);
  return out;
}

std::uint64_t total_size(const std::vector<TreeFile>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

double newest_time(const std::vector<TreeFile>& files, const fs::path& dir) {
  if (files.empty()) return platform::modified_time(dir).value_or(0.0);
  double t = 0.0;
  for (const auto& f : files) t = std::max(t, f.modified);
  return t;
}

// One digest of a save's whole content: every file's path, size and SHA-256, in path order.
// Reads every file; a stop is seen between files.
std::string content_digest(const fs::path& dir, const std::vector<TreeFile>& files,
                           const Work& work) {
  std::string listing;
  for (const auto& f : files) {
    work.check_stop();
    listing += f.rel + '\0' + std::to_string(f.size) + '\0' + transfer::sha256(dir / f.rel) + '\n';
  }
  return platform::digest_of(platform::DigestKind::sha256, listing);
}

// The save of `name` in the card's save folder: the folder itself, or, when a restore was cut
// between its two renames, the old save still under its working name.
std::optional<fs::path> save_path(const fs::path& savedata, const std::string& name) {
  fs::path p = savedata / name;
  if (platform::is_dir(p)) return p;
  fs::path old = savedata / (name + std::string(OLD_SUFFIX));
  if (platform::is_dir(old)) return old;
  return std::nullopt;
}

// ---- the store ----

std::optional<Manifest> read_manifest(const fs::path& file) {
  json::value v;
  try {
    if (!platform::parse_json(platform::read_file(file), v)) return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;  // an unreadable manifest hides its snapshot
  }
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  auto text = [&](const char* key) -> const json::string* {
    const json::value* m = o->if_contains(key);
    return m && m->is_string() ? &m->get_string() : nullptr;
  };
  auto number = [&](const char* key) -> std::optional<double> {
    const json::value* m = o->if_contains(key);
    if (!m || !m->is_number()) return std::nullopt;
    return m->to_number<double>();
  };
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    const json::string* s = text(key);
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
  };
  const json::string* id = text("id");
  const json::string* source = text("source");
  const json::string* digest = text("digest");
  auto taken = number("taken");
  auto size = number("size");
  auto files = number("files");
  auto modified = number("modified");
  if (!id || !source || !digest || !taken || !size || !files || !modified) return std::nullopt;
  return Manifest{.id = std::string(*id),
                  .taken = *taken,
                  .size = static_cast<std::uint64_t>(*size),
                  .source = std::string(*source),
                  .files = static_cast<std::uint64_t>(*files),
                  .modified = *modified,
                  .digest = std::string(*digest),
                  .title = optional_text("title"),
                  .detail = optional_text("detail")};
}

// The snapshots of one save folder of the store, newest first. A snapshot counts when its
// folder and its manifest are both there and the manifest names it.
std::vector<Manifest> snapshots_of(const fs::path& folder_dir) {
  std::vector<Manifest> out;
  if (!platform::is_dir(folder_dir)) return out;
  for (const auto& e : platform::list_folder(folder_dir)) {
    if (e.kind != platform::EntryKind::folder || !valid_snapshot_id(e.name)) continue;
    auto m = read_manifest(folder_dir / (e.name + std::string(MANIFEST_EXT)));
    if (m && m->id == e.name) out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(), [](const Manifest& a, const Manifest& b) {
    return a.taken != b.taken ? a.taken > b.taken : a.id > b.id;
  });
  return out;
}

std::optional<Manifest> find_snapshot(const fs::path& store, const std::string& folder,
                                      const std::string& id) {
  if (!valid_folder_name(folder) || !valid_snapshot_id(id)) return std::nullopt;
  for (auto& m : snapshots_of(store / folder)) {
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

// A new snapshot id for the time `taken`, free in `folder_dir`.
std::string new_id(const fs::path& folder_dir, double taken) {
  using namespace std::chrono;
  const sys_seconds secs{seconds(static_cast<long long>(taken))};
  const sys_days day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  auto two = [](long v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  const std::string base = std::to_string(static_cast<int>(ymd.year())) +
                           two(static_cast<unsigned>(ymd.month())) +
                           two(static_cast<unsigned>(ymd.day())) + "-" + two(hms.hours().count()) +
                           two(hms.minutes().count()) + two(hms.seconds().count());
  std::string id = base;
  for (int n = 2;; ++n) {
    bool taken_name = false;
    for (std::string_view suffix : {std::string_view(), MANIFEST_EXT, PARTIAL_SUFFIX}) {
      taken_name = taken_name || platform::exists(folder_dir / (id + std::string(suffix)), false);
    }
    if (!taken_name) return id;
    id = base + "-" + std::to_string(n);
  }
}

// Removes a working copy after a failure: that failure, not one of the clean-up, is the one
// to report.
void remove_quietly(const fs::path& path) noexcept {
  try {
    platform::remove_tree(path);
  } catch (...) {
  }
}

// What a backup that ended part way left in a store folder: snapshots being written, their
// manifests' temporary files, and manifests whose snapshot never arrived. Called with the
// folder held.
void tidy_store_folder(const fs::path& folder_dir) {
  for (const auto& e : platform::list_folder(folder_dir)) {
    const fs::path p = folder_dir / e.name;
    if (e.name.ends_with(PARTIAL_SUFFIX) || e.name.ends_with(".json.tmp")) {
      platform::remove_tree(p);
    } else if (e.name.ends_with(MANIFEST_EXT)) {
      std::string id = e.name.substr(0, e.name.size() - MANIFEST_EXT.size());
      if (valid_snapshot_id(id) && !platform::exists(folder_dir / id, false)) {
        platform::remove_tree(p);
      }
    }
  }
}

std::vector<transfer::FilePair> pairs_of(const fs::path& from, const fs::path& to,
                                         const std::vector<TreeFile>& files) {
  std::vector<transfer::FilePair> pairs;
  pairs.reserve(files.size());
  for (const auto& f : files) pairs.push_back({from / f.rel, to / f.rel});
  return pairs;
}

// Copies the listed files, reporting each chunk as `base` plus the bytes of this copy into the
// work's current item.
void copy_reporting(const std::vector<transfer::FilePair>& pairs, std::uint64_t total,
                    std::uint64_t base, Work& work) {
  transfer::copy_files(
      pairs,
      [&](std::uint64_t, std::uint64_t, std::uint64_t overall, std::uint64_t) {
        work.advance(static_cast<double>(base + overall));
      },
      total, work.stop_token());
}

struct Taken {
  std::string id;
  bool unchanged = false;
  std::uint64_t size = 0;
};

// Takes the save in `save_dir` into the store's folder `folder_dir` as a snapshot, or finds
// that the newest snapshot there holds the same content. Called with `folder_dir` held.
// Progress goes to the work's current item from `base` on.
Taken take_snapshot(const fs::path& save_dir, const fs::path& folder_dir, const std::string& source,
                    Work& work, std::uint64_t base) {
  const std::vector<TreeFile> files = platform::tree_files(save_dir);
  const std::uint64_t size = total_size(files);
  const std::string digest = content_digest(save_dir, files, work);
  const std::vector<Manifest> existing = snapshots_of(folder_dir);
  if (!existing.empty() && existing.front().digest == digest) {
    return {existing.front().id, true, size};
  }

  platform::make_dirs(folder_dir);
  tidy_store_folder(folder_dir);
  const double taken = now_seconds();
  const std::string id = new_id(folder_dir, taken);
  const fs::path partial = folder_dir / (id + std::string(PARTIAL_SUFFIX));
  const fs::path manifest = folder_dir / (id + std::string(MANIFEST_EXT));
  try {
    platform::make_dirs(partial);
    copy_reporting(pairs_of(save_dir, partial, files), size, base, work);
    // The manifest describes what the store holds, read back from it.
    const std::vector<TreeFile> copied = platform::tree_files(partial);
    const SaveText text = read_text(partial, copied);
    Manifest m{.id = id,
               .taken = taken,
               .size = total_size(copied),
               .source = source,
               .files = copied.size(),
               .modified = newest_time(copied, partial),
               .digest = content_digest(partial, copied, work),
               .title = text.title,
               .detail = text.detail};
    platform::write_file_atomic(
        manifest, folder_dir / (id + ".json.tmp"),
        platform::to_json_text(json::value_from(m), platform::JsonStyle::indent2));
    // From this rename on the snapshot counts.
    platform::rename_path(partial, folder_dir / id);
  } catch (...) {
    remove_quietly(manifest);
    remove_quietly(partial);
    throw;
  }
  platform::sync_folder(folder_dir);
  return {id, false, size};
}

// Once every item is done the record names no item and no phase, as a finished job shows.
void show_finished(Work& work) {
  work.item("", 0);
  work.phase("");
}

std::string label_of(const std::optional<std::string>& title, const std::string& folder) {
  return title ? *title + " (" + folder + ")" : folder;
}

std::string comparable_title(std::string_view title) {
  return platform::to_lower(platform::trim(title));
}

// What the user should know before the saves go back on the card: a save whose game is
// neither on the card nor in the library, and one whose game the card holds in another
// region's release. The card and the library are read as far as they can be; what cannot be
// read counts as holding no games.
std::vector<std::string> game_warnings(const std::string& card, const std::vector<Manifest>& snaps,
                                       const std::vector<RestoreItem>& items) {
  std::vector<std::string> out;
  std::vector<card_contents::CardGame> card_games;
  try {
    card_games =
        card_contents::read_card(
            card, {.volume = [](const std::string&) { return card_contents::CardVolume{}; }})
            .games;
  } catch (const Error&) {
  }
  std::optional<std::set<std::string>> library_ids;
  auto in_library = [&](const std::string& gid) {
    if (!library_ids) {
      library_ids.emplace();
      const json::object cfg = config::load();
      const json::value* dir = cfg.if_contains("library_dir");
      if (dir && dir->is_string() && !dir->get_string().empty()) {
        try {
          for (const auto& e : library::scan_library(std::string(dir->get_string()))) {
            if (e.game_id) library_ids->insert(*e.game_id);
          }
        } catch (const Error&) {
        }
      }
    }
    return library_ids->contains(gid);
  };

  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::optional<std::string> gid = game_id_of(items[i].folder);
    if (!gid) continue;
    bool on_card = false;
    for (const auto& g : card_games) on_card = on_card || g.game_id == gid;
    if (on_card) continue;
    const std::string label = label_of(snaps[i].title, items[i].folder);
    std::optional<std::string> other_region;
    for (const auto& g : card_games) {
      if (other_region || !snaps[i].title || !g.title || !g.game_id) continue;
      if (comparable_title(*g.title) != comparable_title(*snaps[i].title)) continue;
      auto mine = region_of(*gid);
      auto theirs = region_of(*g.game_id);
      if (mine && theirs && *mine != *theirs) {
        other_region = label + ": this save is from the " + std::string(*mine) + " release (" +
                       *gid + "); the card holds the " + std::string(*theirs) +
                       " release of the game (" + *g.game_id + "), which will not read it.";
      }
    }
    if (other_region) {
      out.push_back(std::move(*other_region));
    } else if (!in_library(*gid)) {
      out.push_back(label + ": its game (" + *gid + ") is neither on the card nor in the library.");
    }
  }
  return out;
}

// Puts the new copy `fresh` in the place of `target`: in one exchange where the file system
// can, else by two renames with the old save under `old` in between. Afterwards `fresh` or
// `old` holds the old save (or nothing, when there was none).
void swap_in(const fs::path& fresh, const fs::path& target, const fs::path& old) {
  if (!platform::exists(target, false)) {
    platform::rename_path(fresh, target);
    return;
  }
  if (platform::exchange_paths(fresh, target)) return;
  platform::rename_path(target, old);
  platform::rename_path(fresh, target);
}

// What an earlier restore of `name` that ended part way left beside the save: the old save
// of a swap cut between its two renames goes back in place (or, when the new one made it,
// away: the store holds it), and a half-written new copy goes.
void tidy_card_folder(const fs::path& savedata, const std::string& name) {
  const fs::path target = savedata / name;
  const fs::path old = savedata / (name + std::string(OLD_SUFFIX));
  if (platform::exists(old, false)) {
    if (platform::exists(target, false)) {
      platform::remove_tree(old);
    } else {
      platform::rename_path(old, target);
      platform::sync_folder(savedata);
    }
  }
  platform::remove_tree(savedata / (name + std::string(NEW_SUFFIX)));
}

}  // namespace

fs::path store_dir() {
  const json::object cfg = config::load();
  const json::value* v = cfg.if_contains("saves_dir");
  if (v && v->is_string() && !platform::trim(v->get_string()).empty()) {
    return fs::path(std::string(v->get_string()));
  }
  return config::config_dir().parent_path() / "Saves";
}

bool in_savedata(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts.size() > 2 && platform::ascii_lower(parts[0]) == "psp" &&
         platform::ascii_lower(parts[1]) == "savedata";
}

bool valid_folder_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && !name.starts_with('.') &&
         name.find_first_of("/\\") == std::string_view::npos && !platform::has_nul(name) &&
         !ends_with_ci(name, NEW_SUFFIX) && !ends_with_ci(name, OLD_SUFFIX);
}

namespace {

template <class Save>
void sort_saves(std::vector<Save>& saves) {
  std::sort(saves.begin(), saves.end(), [](const Save& a, const Save& b) {
    if (a.title.has_value() != b.title.has_value()) return a.title.has_value();
    if (a.title) {
      std::string ta = platform::to_lower(*a.title);
      std::string tb = platform::to_lower(*b.title);
      if (ta != tb) return ta < tb;
    }
    return a.folder < b.folder;
  });
}

std::optional<Backed> backed_state(const fs::path& store, const CardSave& s) {
  const std::vector<Manifest> snaps = snapshots_of(store / s.folder);
  if (snaps.empty()) return std::nullopt;
  const Manifest& newest = snaps.front();
  std::string newer = "same";
  if (newest.size != s.size || std::abs(newest.modified - s.modified) > SAME_TIME) {
    newer = s.modified >= newest.modified ? "card" : "store";
  }
  return Backed{newest.id, newer};
}

}  // namespace

std::vector<CardSave> list_card_saves(const std::string& card) {
  if (!platform::is_dir(card)) throw NotFound("Card path not found: " + platform::short_path(card));
  const fs::path savedata = fs::path(card) / SAVEDATA_DIR;
  std::vector<CardSave> out;
  if (!platform::is_dir(savedata)) return out;
  const fs::path store = store_dir();
  std::set<std::string> names;
  for (const auto& e : platform::list_folder(savedata)) {
    if (e.kind != platform::EntryKind::folder) continue;
    std::string name = e.name;
    // The old save of a swap cut between its renames stands in for its folder.
    if (ends_with_ci(name, OLD_SUFFIX)) name.resize(name.size() - OLD_SUFFIX.size());
    if (valid_folder_name(name)) names.insert(name);
  }
  for (const auto& name : names) {
    const fs::path dir = *save_path(savedata, name);
    std::vector<TreeFile> files;
    try {
      files = platform::tree_files(dir);
    } catch (const Error&) {
      // A folder that cannot be read is still a save on the card: it is listed, empty.
    }
    SaveText text = read_text(dir, files);
    CardSave s{.folder = name,
               .game_id = game_id_of(name),
               .title = std::move(text.title),
               .detail = std::move(text.detail),
               .size = total_size(files),
               .modified = newest_time(files, dir)};
    if (const TreeFile* icon = find_top(files, "icon0.png")) s.icon = (dir / icon->rel).string();
    s.backup = backed_state(store, s);
    out.push_back(std::move(s));
  }
  sort_saves(out);
  return out;
}

std::vector<StoredSave> list_store() {
  const fs::path store = store_dir();
  std::vector<StoredSave> out;
  if (!platform::is_dir(store)) return out;
  for (const auto& e : platform::list_folder(store)) {
    if (e.kind != platform::EntryKind::folder || !valid_folder_name(e.name)) continue;
    std::vector<Manifest> snaps = snapshots_of(store / e.name);
    if (snaps.empty()) continue;
    StoredSave s{.folder = e.name,
                 .game_id = game_id_of(e.name),
                 .title = snaps.front().title,
                 .detail = snaps.front().detail};
    if (auto icon = snapshot_icon(e.name, snaps.front().id)) s.icon = icon->string();
    for (auto& m : snaps) {
      s.snapshots.push_back({std::move(m.id), m.taken, m.size, std::move(m.source)});
    }
    out.push_back(std::move(s));
  }
  sort_saves(out);
  return out;
}

namespace {

std::optional<fs::path> icon_in(const fs::path& dir) {
  if (!platform::is_dir(dir)) return std::nullopt;
  for (const auto& e : platform::list_folder(dir)) {
    if (e.kind == platform::EntryKind::file && platform::ascii_lower(e.name) == "icon0.png") {
      return dir / e.name;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> card_icon(const std::string& card, std::string_view folder) {
  if (!valid_folder_name(folder) || platform::has_nul(card)) return std::nullopt;
  auto dir = save_path(fs::path(card) / SAVEDATA_DIR, std::string(folder));
  return dir ? icon_in(*dir) : std::nullopt;
}

std::optional<fs::path> snapshot_icon(std::string_view folder, std::string_view id) {
  if (!valid_folder_name(folder) || !valid_snapshot_id(id)) return std::nullopt;
  return icon_in(store_dir() / folder / id);
}

bool delete_snapshot(std::string_view folder, std::string_view id) {
  if (!valid_folder_name(folder) || !valid_snapshot_id(id)) return false;
  const fs::path folder_dir = store_dir() / folder;
  writers::Claim hold = writers::claim(folder_dir);
  const fs::path manifest = folder_dir / (std::string(id) + std::string(MANIFEST_EXT));
  const fs::path snapshot = folder_dir / id;
  if (!platform::exists(manifest, false) && !platform::exists(snapshot, false)) return false;
  platform::remove_tree(manifest);
  platform::remove_tree(snapshot);
  if (platform::list_folder(folder_dir).empty()) platform::remove_tree(folder_dir);
  return true;
}

BackupResult backup(const std::string& card, const std::vector<std::string>& folders, Work& work) {
  if (!platform::is_dir(card)) throw NotFound("Card path not found: " + platform::short_path(card));
  const fs::path savedata = fs::path(card) / SAVEDATA_DIR;
  std::vector<std::string> names = folders;
  if (names.empty()) {
    for (auto& s : list_card_saves(card)) names.push_back(std::move(s.folder));
  }
  std::vector<fs::path> dirs;
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (const auto& name : names) {
    if (!valid_folder_name(name)) throw Error("Not a save folder: " + platform::short_path(name));
    auto dir = save_path(savedata, name);
    if (!dir) throw NotFound("Save not found on the card: " + platform::short_path(name));
    dirs.push_back(*dir);
    sizes.push_back(total_size(platform::tree_files(*dir)));
    total += sizes.back();
  }
  const std::string source = clone::detail::normal_path(card);
  const fs::path store = store_dir();

  work.plan(total, names.size());
  work.phase("Backing up saves");
  BackupResult result;
  work.keep(json::value_from(result));
  for (std::size_t i = 0; i < names.size(); ++i) {
    work.check_stop();
    // The store's folder is written; the card's is held too, so that no restore swaps it
    // while it is read.
    writers::Claim store_hold = writers::claim(store / names[i]);
    writers::Claim card_hold = writers::claim(savedata / names[i]);
    work.item(names[i], sizes[i]);
    Taken t = take_snapshot(dirs[i], store / names[i], source, work, 0);
    work.log(names[i] + (t.unchanged ? ": unchanged (as " + t.id + ")" : ": saved as " + t.id));
    result.saves.push_back({names[i], t.id, t.unchanged, t.size});
    ++(t.unchanged ? result.unchanged : result.stored);
    work.item_done();
    work.keep(json::value_from(result));
  }
  show_finished(work);
  return result;
}

RestoreResult restore(const std::string& card, const std::vector<RestoreItem>& items, Work& work) {
  if (!platform::is_dir(card)) throw NotFound("Card path not found: " + platform::short_path(card));
  const fs::path store = store_dir();
  std::vector<Manifest> snaps;
  for (const auto& item : items) {
    auto m = find_snapshot(store, item.folder, item.snapshot);
    if (!m) {
      throw NotFound("Backup not found: " +
                     platform::short_path(item.folder + "/" + item.snapshot));
    }
    snaps.push_back(std::move(*m));
  }
  const fs::path savedata = fs::path(card) / SAVEDATA_DIR;
  platform::make_dirs(savedata);
  const std::optional<std::uint64_t> device = platform::device_of(savedata);
  const std::string source = clone::detail::normal_path(card);

  RestoreResult result;
  result.warnings = game_warnings(card, snaps, items);
  for (const auto& w : result.warnings) work.log("Warning: " + w);
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint64_t now_on_card = 0;
    if (auto dir = save_path(savedata, items[i].folder)) {
      now_on_card = total_size(platform::tree_files(*dir));
    }
    sizes.push_back(now_on_card + snaps[i].size);
    total += sizes.back();
  }

  work.plan(total, items.size());
  work.keep(json::value_from(result));
  for (std::size_t i = 0; i < items.size(); ++i) {
    work.check_stop();
    const std::string& name = items[i].folder;
    const std::string& id = items[i].snapshot;
    writers::Claim store_hold = writers::claim(store / name);
    writers::Claim card_hold = writers::claim(savedata / name);
    const fs::path target = savedata / name;
    const fs::path fresh = savedata / (name + std::string(NEW_SUFFIX));
    const fs::path old = savedata / (name + std::string(OLD_SUFFIX));
    tidy_card_folder(savedata, name);
    work.item(name, sizes[i]);

    std::optional<std::string> kept;
    std::uint64_t base = 0;
    if (platform::is_dir(target)) {
      work.phase("Keeping the save on the card");
      Taken t = take_snapshot(target, store / name, source, work, 0);
      work.log(name + ": the save on the card is kept as " + t.id +
               (t.unchanged ? " (unchanged)" : ""));
      kept = t.id;
      base = t.size;
    }

    work.phase("Writing the save");
    const fs::path from = store / name / id;
    const std::vector<TreeFile> files = platform::tree_files(from);
    try {
      platform::make_folder(fresh);
      copy_reporting(pairs_of(from, fresh, files), total_size(files), base, work);
      // The last point at which a stop leaves the card's save as it was.
      work.check_stop();
      // A card taken out leaves its mount folder behind on some systems, and the copies may
      // have gone there: the swap happens only on the card that held the save.
      if (platform::device_of(fresh) != device || platform::device_of(savedata) != device) {
        throw Error("The card went away while " + name + " was being restored");
      }
      platform::sync_folder(fresh);
    } catch (...) {
      remove_quietly(fresh);
      throw;
    }
    swap_in(fresh, target, old);
    platform::sync_folder(savedata);
    work.log(name + ": restored " + id);
    // The old save is in the store; a copy of it left on the card is no failure of the
    // restore, which has taken effect.
    for (const fs::path& leftover : {fresh, old}) {
      try {
        platform::remove_tree(leftover);
      } catch (const Error& e) {
        work.log(name + ": the old copy could not be removed: " + e.what());
      }
    }
    result.restored.push_back({name, id, kept});
    work.item_done();
    work.keep(json::value_from(result));
  }
  show_finished(work);
  return result;
}

}  // namespace tess::psp::saves
