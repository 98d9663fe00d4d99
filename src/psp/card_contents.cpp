#include "psp/card_contents.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <tuple>

#include "platform/card_root.hpp"
#include "platform/desktop_host.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "psp/card_check.hpp"
#include "psp/cso_check.hpp"
#include "psp/disc_reader.hpp"
#include "psp/iso9660.hpp"
#include "psp/lz4_block.hpp"
#include "psp/naming.hpp"
#include "psp/pbp.hpp"
#include "psp/volumes.hpp"
#include "psp/writers.hpp"

namespace tess::psp::card_contents {

namespace {

using platform::EntryKind;

constexpr std::string_view ZSO_MAGIC = "ZISO";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::ascii_lower(a) == platform::ascii_lower(b);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_macos_name(std::string_view name) {
  return std::find(std::begin(MACOS_LEFTOVERS), std::end(MACOS_LEFTOVERS), name) !=
         std::end(MACOS_LEFTOVERS);
}

bool is_leftover_name(std::string_view name) {
  return name.starts_with("._") || is_macos_name(name);
}

// The folder joined with a name by one "/", a trailing "/" of the folder not doubled.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The card path without trailing "/" ("/" itself stays).
std::string card_root(std::string_view card) {
  std::string root(card);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The card's root folder, held open for the work on it. Throws NotFound("Card path not
// found: {card}") when it is not a folder.
platform::CardFolder open_card(const std::string& card) {
  try {
    return platform::CardFolder::open_root(card_root(card));
  } catch (const NotFound&) {
    throw NotFound("Card path not found: " + card);
  }
}

// The bytes of the plain files in a folder of the card and below it, on its file system,
// links not followed; parts that cannot be read count nothing.
std::uint64_t tree_size(const platform::CardFolder& folder) {
  std::uint64_t total = 0;
  platform::walk_card(
      folder, [&](const platform::CardFolder&, const std::string&, const platform::CardEntry& e) {
        total += e.size;
        return true;
      });
  return total;
}

std::uint64_t entry_size(const platform::CardFolder& in, const platform::CardEntry& e) {
  if (e.kind != EntryKind::folder || e.other_fs) return e.size;
  try {
    return tree_size(in.folder(e.name));
  } catch (const Error&) {
    return 0;
  }
}

// What one walk of the card finds.
struct Found {
  struct Leftover {
    std::string rel;  // relative to the card's root
    std::uint64_t size = 0;
    std::string kind;  // "macos", "temp" or "check"
  };
  struct Image {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
  };
  struct GameFolder {
    std::string path;
    std::string name;
    std::uint64_t size = 0;
    bool has_eboot = false;
    std::string eboot;  // its name in the letter case the card keeps
  };
  std::vector<Leftover> leftovers;
  std::vector<Image> images;
  std::vector<GameFolder> folders;
};

// Where a folder lies on the card.
enum class Place { root, iso, psp, game_root, game_top, game_inner, other };

Place child_place(Place parent, std::string_view name) {
  switch (parent) {
    case Place::root:
      if (iequals(name, "ISO")) return Place::iso;
      if (iequals(name, "PSP")) return Place::psp;
      return Place::other;
    case Place::psp:
      return iequals(name, "GAME") ? Place::game_root : Place::other;
    case Place::game_root:
      return Place::game_top;
    case Place::game_top:
    case Place::game_inner:
      return Place::game_inner;
    case Place::iso:
      return Place::iso;
    case Place::other:
      return Place::other;
  }
  return Place::other;
}

// The kind of leftover an entry is, if it is one: AppleDouble "._" files and temporary
// files of copies only as plain files (a folder "._Photos" is someone's), macOS's own
// names as files or folders of the card's file system.
std::optional<std::string> leftover_kind(const platform::CardEntry& e) {
  const bool file = e.kind == EntryKind::file;
  const bool folder = e.kind == EntryKind::folder && !e.other_fs;
  if (file && e.name.starts_with("._")) return "macos";
  if ((file || folder) && is_macos_name(e.name)) return "macos";
  if (file && ends_with_ci(e.name, TEMP_SUFFIX)) return "temp";
  return std::nullopt;
}

// One folder of the walk; `folder` is the game folder it lies in, if any. Folders that
// cannot be listed below the card, links and other file systems are passed over.
void walk(const platform::CardFolder& dir, const std::string& rel, Place place,
          std::optional<std::size_t> folder, Found& found, bool check_running) {
  for (const platform::CardEntry& e : dir.entries()) {
    const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
    if (auto kind = leftover_kind(e)) {
      std::uint64_t size = entry_size(dir, e);
      if (folder) found.folders[*folder].size += size;
      found.leftovers.push_back({child_rel, size, *kind});
      continue;
    }
    if (place == Place::root && e.kind == EntryKind::folder && e.name == card_check::CHECK_DIR &&
        !e.other_fs && !check_running) {
      found.leftovers.push_back({child_rel, entry_size(dir, e), "check"});
      continue;
    }
    if (e.kind == EntryKind::folder) {
      if (e.other_fs) continue;
      std::optional<platform::CardFolder> inner;
      try {
        inner.emplace(dir.folder(e.name));
      } catch (const Error&) {
        continue;
      }
      Place child = child_place(place, e.name);
      std::optional<std::size_t> child_folder = folder;
      if (child == Place::game_top) {
        child_folder = found.folders.size();
        found.folders.push_back({join(dir.path(), e.name), e.name, 0, false});
      }
      walk(*inner, child_rel, child, child_folder, found, check_running);
      continue;
    }
    if (e.kind != EntryKind::file) continue;  // links and special files are no games
    if (folder) {
      found.folders[*folder].size += e.size;
      if (place == Place::game_top && iequals(e.name, "EBOOT.PBP")) {
        found.folders[*folder].has_eboot = true;
        found.folders[*folder].eboot = e.name;
      }
    }
    if (place == Place::iso && naming::is_game_ext(naming::extension(e.name))) {
      found.images.push_back({join(dir.path(), e.name), e.name, e.size});
    }
  }
}

Found survey(const platform::CardFolder& root, const std::string& card) {
  Found found;
  walk(root, "", Place::root, std::nullopt, found, writers::being_checked(card));
  return found;
}

// A disc reader that counts the bytes it delivers.
class CountingReader final : public DiscReader {
 public:
  CountingReader(DiscReader& inner, std::uint64_t& count) : inner_(inner), count_(count) {}
  std::uint64_t seek(std::int64_t offset, int whence = 0) override {
    return inner_.seek(offset, whence);
  }
  std::uint64_t tell() const override { return inner_.tell(); }
  std::string read(std::int64_t n = -1) override {
    std::string out = inner_.read(n);
    count_ += out.size();
    return out;
  }
  void close() override { inner_.close(); }

 private:
  DiscReader& inner_;
  std::uint64_t& count_;
};

// The game info of an image as the library reads it, and why it is unreadable, if it is.
struct ImageRead {
  iso9660::GameInfo info;
  std::optional<std::string> unreadable;
};

ImageRead read_image(const Found::Image& image, std::string_view kind, ReadStats& stats) {
  ImageRead r;
  ++stats.images_opened;
  if (kind == "zso" && !lz4::supported()) {
    // A build without LZ4 cannot open a ZSO; its header is all that is looked at here.
    try {
      ImageFile f(image.path);
      CountingReader counted(f, stats.image_bytes);
      if (counted.read(ZSO_MAGIC.size()) != ZSO_MAGIC) r.unreadable = "Not a ZSO image.";
    } catch (const std::exception&) {
      r.unreadable = "The image cannot be opened.";
    }
    return r;
  }
  std::unique_ptr<DiscReader> reader;
  try {
    reader = iso9660::open_reader(image.path);
  } catch (const std::exception&) {
    r.unreadable = kind == "cso"   ? "Not a valid CSO image: its header cannot be read."
                   : kind == "zso" ? "Not a valid ZSO image: its header cannot be read."
                                   : "The image cannot be opened.";
    return r;
  }
  CountingReader counted(*reader, stats.image_bytes);
  r.info = iso9660::read_game_info(counted);
  if (!r.info.title) {
    // A title comes only from PSP_GAME/PARAM.SFO; without one, see whether the game area is
    // there at all.
    try {
      if (!iso9660::read_from(counted, "PSP_GAME/PARAM.SFO")) {
        r.unreadable = "No PSP game inside: the image has no PSP_GAME/PARAM.SFO.";
      }
    } catch (const std::exception&) {
      r.unreadable = "The image cannot be read.";
    }
  }
  return r;
}

iso9660::GameInfo read_eboot(const std::string& eboot, ReadStats& stats) {
  try {
    ImageFile f(eboot);
    CountingReader counted(f, stats.pbp_bytes);
    return pbp::read_game_info(counted);
  } catch (const std::exception&) {
    return {};
  }
}

bool is_fat32(const std::optional<std::string>& fs) {
  if (!fs) return false;
  std::string up = platform::ascii_lower(*fs);
  return up.find("fat") != std::string::npos && up.find("exfat") == std::string::npos;
}

std::optional<std::string> refuse(const std::string& path) {
  return "Not a game on this card: " + path;
}

// The parts of `given` below the card's root, when it names something below it by whole
// plain names; none otherwise.
std::optional<std::vector<std::string>> parts_below(const std::string& root,
                                                    const std::string& given) {
  const std::string prefix = root == "/" ? root : root + "/";
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.find('\0') != std::string::npos || !path.starts_with(prefix)) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  for (;;) {
    std::size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == ".." || is_leftover_name(part)) return std::nullopt;
  }
  return parts;
}

// A game named by its parts below the card's root, reached through the card's folders.
struct GamePlace {
  platform::CardFolder parent;  // the folder that holds it
  std::string name;
  bool folder = false;  // a game folder, else an image file
};

// The game at `parts`, reached from `root` one real folder of the card at a time; none when
// it is no game: an image file in the ISO folder or below it, or a folder holding an
// EBOOT.PBP right under PSP/GAME.
std::optional<GamePlace> find_game(const platform::CardFolder& root,
                                   const std::vector<std::string>& parts) {
  const std::string& last = parts.back();
  const bool image_place =
      parts.size() >= 2 && iequals(parts[0], "ISO") && naming::is_game_ext(naming::extension(last));
  const bool folder_place =
      parts.size() == 3 && iequals(parts[0], "PSP") && iequals(parts[1], "GAME");
  if (!image_place && !folder_place) return std::nullopt;
  try {
    std::string rel;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) rel += (i ? "/" : "") + parts[i];
    platform::CardFolder parent = root.reach(rel);
    std::optional<platform::CardEntry> e = parent.entry(last);
    if (!e) return std::nullopt;
    if (image_place && e->kind == EntryKind::file) return GamePlace{std::move(parent), last, false};
    if (!folder_place || e->kind != EntryKind::folder || e->other_fs) return std::nullopt;
    platform::CardFolder game = parent.folder(last);
    for (const platform::CardEntry& inner : game.entries()) {
      if (iequals(inner.name, "EBOOT.PBP") && inner.kind == EntryKind::file) {
        return GamePlace{std::move(parent), last, true};
      }
    }
  } catch (const Error&) {
    // A link, another file system or a missing folder on the way: no game of the card.
  }
  return std::nullopt;
}

}  // namespace

CardVolume card_volume(const std::string& card) {
  const platform::DesktopHost& host = platform::desktop_host();
  CardVolume v;
  std::tie(v.total, v.free) = volumes::detail::space(host, card);
  v.fs = host.fs_name(card);
  return v;
}

CardContents read_card(const std::string& card, const ReadOptions& options) {
  platform::CardFolder root = open_card(card);
  ReadStats local;
  ReadStats& stats = options.stats ? *options.stats : local;
  Found found = survey(root, card);

  CardContents out;
  out.card = card;
  CardVolume volume = options.volume ? options.volume(card) : card_volume(card);
  out.total = volume.total;
  out.free = volume.free;
  out.fs = volume.fs;

  std::vector<CardProblem> unreadable;
  for (const Found::Image& image : found.images) {
    std::string kind = platform::ascii_lower(naming::extension(image.name).substr(1));
    ImageRead r = read_image(image, kind, stats);
    iso9660::GameInfo info = naming::complete_from_name(std::move(r.info), image.name);
    if (r.unreadable) {
      unreadable.push_back({"unreadable", image.path, image.size, *r.unreadable});
    } else if (kind == "cso" || kind == "zso") {
      if (auto why = cso::firmware_problem(image.path)) {
        unreadable.push_back({"cso", image.path, image.size, *why});
      }
    }
    out.games.push_back(
        {image.path, image.name, image.size, kind, std::move(info.title), std::move(info.game_id)});
  }
  for (const Found::GameFolder& folder : found.folders) {
    if (!folder.has_eboot) continue;
    iso9660::GameInfo info = read_eboot(join(folder.path, folder.eboot), stats);
    out.games.push_back({folder.path, folder.name, folder.size, "eboot", std::move(info.title),
                         std::move(info.game_id)});
  }

  // By title ignoring case, then by path so that the order is the same every time.
  std::vector<std::string> keys;
  keys.reserve(out.games.size());
  std::vector<std::size_t> order(out.games.size());
  for (std::size_t i = 0; i < out.games.size(); ++i) {
    order[i] = i;
    const CardGame& g = out.games[i];
    keys.push_back(platform::to_lower(g.title.value_or(g.name)));
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return out.games[a].path < out.games[b].path;
  });
  std::vector<CardGame> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(out.games[i]));
  out.games = std::move(sorted);
  for (CardGame& g : out.games) g.id = platform::escape_path_bytes(g.path);

  if (volumes::detail::warn_fs(out.fs)) {
    out.problems.push_back({"filesystem", card, 0,
                            *out.fs + " is not FAT32 or exFAT: the PSP cannot read this card."});
  }
  for (const Found::Leftover& l : found.leftovers) {
    std::string text = l.kind == "temp"    ? "Left by a copy that did not finish."
                       : l.kind == "check" ? "Left by a card check that did not finish."
                                           : "Left by macOS for itself; the PSP shows it as "
                                             "corrupted data.";
    out.problems.push_back({l.kind, join(card_root(card), l.rel), l.size, std::move(text)});
  }
  for (CardProblem& p : unreadable) out.problems.push_back(std::move(p));
  std::map<std::string, const CardGame*> first_with_id;
  for (const CardGame& g : out.games) {
    if (!g.game_id) continue;
    auto [it, fresh] = first_with_id.emplace(*g.game_id, &g);
    if (!fresh) {
      out.problems.push_back(
          {"duplicate", g.path, g.size,
           "The same game (" + *g.game_id + ") is also on the card as " + it->second->name + "."});
    }
  }
  if (is_fat32(out.fs)) {
    for (const CardGame& g : out.games) {
      if (g.kind != "eboot" && g.size >= FOUR_GIB) {
        out.problems.push_back({"too_large", g.path, g.size,
                                "4 GiB or more: FAT32 cannot hold this file whole. Compress it "
                                "to CSO or use an exFAT card."});
      }
    }
  }
  return out;
}

CleanResult clean_card(const std::string& card) {
  platform::CardFolder root = open_card(card);
  const std::string base = card_root(card);
  Found found = survey(root, card);
  CleanResult result;
  for (const Found::Leftover& l : found.leftovers) {
    const std::string path = join(base, l.rel);
    const std::size_t slash = l.rel.rfind('/');
    const std::string name = slash == std::string::npos ? l.rel : l.rel.substr(slash + 1);
    // A temporary file that a running job is writing is no leftover: its target is held by
    // that job, and is passed over. Holding the target while the file goes keeps a job from
    // starting on it meanwhile.
    writers::Claim hold;
    if (l.kind == "temp") {
      try {
        hold = writers::claim(path.substr(0, path.size() - TEMP_SUFFIX.size()));
      } catch (const Error&) {
        continue;
      }
    }
    // Reached again from the root, one real folder at a time: the walk's folders may have
    // been moved or swapped for links since, and a leftover no longer where it was found is
    // passed over.
    std::optional<platform::CardFolder> found_in;
    try {
      found_in.emplace(root.reach(slash == std::string::npos ? "" : l.rel.substr(0, slash)));
    } catch (const Error&) {
      continue;
    }
    const platform::CardFolder& parent = *found_in;
    if (l.kind == "check") {
      if (!card_check::remove_leftover(parent)) continue;
    } else {
      std::optional<platform::CardEntry> now = parent.entry(name);
      if (!now || leftover_kind(*now) != l.kind) continue;
      if (now->kind == EntryKind::folder) {
        parent.remove_tree(name);
      } else if (int err = parent.remove_file(name); err != 0 && err != ENOENT) {
        platform::throw_os_error(err, path);
      }
    }
    result.removed.push_back(path);
    result.freed += l.size;
  }
  root.flush();
  return result;
}

std::optional<std::string> refusal(const std::string& card, const std::vector<std::string>& paths) {
  std::optional<platform::CardFolder> root;
  try {
    root.emplace(open_card(card));
  } catch (const Error&) {
    return "Card path not found: " + card;
  }
  const std::string base = card_root(card);
  for (const std::string& given : paths) {
    std::optional<std::vector<std::string>> parts = parts_below(base, given);
    if (!parts || !find_game(*root, *parts)) return refuse(given);
  }
  return std::nullopt;
}

std::optional<std::string> ambiguity(const std::string& card,
                                     const std::vector<std::string>& paths) {
  const std::string root = card_root(card);
  const std::string prefix = root == "/" ? root : root + "/";
  for (const std::string& given : paths) {
    if (!given.starts_with(prefix)) continue;
    std::optional<platform::CardFolder> at;
    try {
      at.emplace(platform::CardFolder::open_root(root));
    } catch (const Error&) {
      return std::nullopt;  // the refusal says what is missing
    }
    std::string_view rest = std::string_view(given).substr(prefix.size());
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string part(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (part.empty()) continue;
      std::vector<platform::CardEntry> entries;
      try {
        entries = at->entries();
      } catch (const Error&) {
        break;  // nothing further to tell apart; the refusal says what is missing
      }
      const std::string shown = platform::sanitize_utf8(part);
      const auto alike = std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return platform::sanitize_utf8(e.name) == shown;
      });
      if (alike > 1) {
        return "This path names more than one file on the card: " + platform::short_path(given);
      }
      if (rest.empty()) break;
      try {
        at.emplace(at->folder(part));
      } catch (const Error&) {
        break;
      }
    }
  }
  return std::nullopt;
}

RemoveResult remove_games(const std::string& card, const std::vector<std::string>& paths) {
  platform::CardFolder root = open_card(card);
  if (auto why = refusal(card, paths)) throw Error(*why);
  const std::string base = card_root(card);
  // Held until the games are gone, so that no job starts writing one meanwhile.
  std::vector<writers::Claim> holds;
  for (std::string path : paths) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    holds.push_back(writers::claim(path));
  }
  RemoveResult result;
  for (const std::string& given : paths) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A path given twice is gone the second time.
    if (std::find(result.removed.begin(), result.removed.end(), path) != result.removed.end()) {
      continue;
    }
    // Found again from the root: what was checked above may have been swapped since, and
    // only what is a game of the card now is removed.
    std::optional<GamePlace> game = find_game(root, *parts_below(base, given));
    if (!game) throw Error(*refuse(given));
    if (game->folder) {
      result.freed += game->parent.remove_tree(game->name);
    } else {
      const std::optional<platform::CardEntry> e = game->parent.entry(game->name);
      if (int err = game->parent.remove_file(game->name); err != 0) {
        platform::throw_os_error(err, path);
      }
      if (e) result.freed += e->size;
    }
    result.removed.push_back(path);
  }
  root.flush();
  return result;
}

}  // namespace tess::psp::card_contents
