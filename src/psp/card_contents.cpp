#include "psp/card_contents.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <tuple>

#include "platform/desktop_host.hpp"
#include "platform/errors.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "psp/cso_check.hpp"
#include "psp/disc_reader.hpp"
#include "psp/iso9660.hpp"
#include "psp/lz4_block.hpp"
#include "psp/naming.hpp"
#include "psp/pbp.hpp"
#include "psp/volumes.hpp"
#include "psp/writers.hpp"

namespace tess::psp::card_contents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ZSO_MAGIC = "ZISO";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::ascii_lower(a) == platform::ascii_lower(b);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_leftover_name(std::string_view name) {
  if (name.starts_with("._")) return true;
  return std::find(std::begin(MACOS_LEFTOVERS), std::end(MACOS_LEFTOVERS), name) !=
         std::end(MACOS_LEFTOVERS);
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

void require_card(const std::string& card) {
  if (card.empty() || card.find('\0') != std::string::npos || !platform::is_dir(card)) {
    throw NotFound("Card path not found: " + card);
  }
}

// The entry names of the folder `path`; none when it cannot be listed.
std::vector<std::string> names_in(const std::string& path) {
  std::error_code ec;
  platform::Folder folder = platform::Folder::open(path, ec);
  if (ec) return {};
  try {
    return folder.names();
  } catch (const Error&) {
    return {};
  }
}

// The bytes of the regular files in a tree, links not followed; parts that cannot be read
// count nothing.
std::uint64_t tree_size(const std::string& path) {
  auto st = platform::try_file_status(path, platform::Links::no_follow);
  if (!st) return 0;
  if (st->kind == platform::FileKind::regular) return st->size;
  if (st->kind != platform::FileKind::folder) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : names_in(path)) total += tree_size(join(path, name));
  return total;
}

// What one walk of the card finds.
struct Found {
  struct Leftover {
    std::string path;
    std::uint64_t size = 0;
    bool temp = false;  // a temporary file of a copy, else a macOS leftover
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

// One folder of the walk; `folder` is the game folder it lies in, if any. Folders that
// cannot be listed below the card are passed over.
void walk(const std::string& dir, Place place, std::optional<std::size_t> folder, Found& found) {
  std::error_code ec;
  platform::Folder d = platform::Folder::open(dir, ec);
  if (ec) {
    if (place == Place::root) platform::throw_os_error(ec, dir);
    return;
  }
  std::vector<std::string> names;
  try {
    names = d.names();
  } catch (const Error&) {
    if (place == Place::root) throw;
  }
  for (std::string& name : names) {
    const platform::FileStatus st = d.status(name, platform::Links::no_follow, ec);
    if (ec) continue;
    const bool is_dir = st.kind == platform::FileKind::folder;
    const bool is_reg = st.kind == platform::FileKind::regular;
    std::string path = join(dir, name);
    if (is_leftover_name(name) || (is_reg && ends_with_ci(name, TEMP_SUFFIX))) {
      std::uint64_t size = is_dir ? tree_size(path) : is_reg ? st.size : 0;
      if (folder) found.folders[*folder].size += size;
      found.leftovers.push_back({std::move(path), size, !is_leftover_name(name)});
      continue;
    }
    if (is_dir) {
      Place child = child_place(place, name);
      std::optional<std::size_t> child_folder = folder;
      if (child == Place::game_top) {
        child_folder = found.folders.size();
        found.folders.push_back({path, name, 0, false});
      }
      walk(path, child, child_folder, found);
      continue;
    }
    if (!is_reg) continue;  // links and special files are no games
    const std::uint64_t size = st.size;
    if (folder) {
      found.folders[*folder].size += size;
      if (place == Place::game_top && iequals(name, "EBOOT.PBP")) {
        found.folders[*folder].has_eboot = true;
      }
    }
    if (place == Place::iso && naming::is_game_ext(naming::extension(name))) {
      found.images.push_back({std::move(path), std::move(name), size});
    }
  }
}

Found walk_card(const std::string& card) {
  Found found;
  walk(card, Place::root, std::nullopt, found);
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

// Flushes the file system that holds the card to stable storage.
void flush_card(const std::string& card) { platform::sync_file_system(fs::path(card)); }

// Removes a file or a whole folder (links removed, never followed).
void remove_path(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) platform::throw_os_error(ec.value(), path);
}

std::optional<std::string> refuse(const std::string& path) {
  return "Not a game on this card: " + path;
}

// Whether the path is exactly of the kind wanted (a link is never followed).
bool is_real(const std::string& path, platform::FileKind kind) {
  auto st = platform::try_file_status(path, platform::Links::no_follow);
  return st && st->kind == kind;
}

}  // namespace

CardVolume card_volume(const std::string& card) {
  const platform::DesktopHost& host = platform::desktop_host();
  CardVolume v;
  std::tie(v.total, v.free) = volumes::detail::_space(host, card);
  v.fs = host.fs_name(card);
  return v;
}

CardContents read_card(const std::string& card, const ReadOptions& options) {
  require_card(card);
  ReadStats local;
  ReadStats& stats = options.stats ? *options.stats : local;
  const std::string root = card_root(card);
  Found found = walk_card(root);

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
    // The walk saw the name in whatever letter case the card keeps it.
    std::string eboot = join(folder.path, "EBOOT.PBP");
    if (!is_real(eboot, platform::FileKind::regular)) {
      for (const std::string& name : names_in(folder.path)) {
        if (iequals(name, "EBOOT.PBP")) eboot = join(folder.path, name);
      }
    }
    iso9660::GameInfo info = read_eboot(eboot, stats);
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

  if (volumes::detail::_warn_fs(out.fs)) {
    out.problems.push_back({"filesystem", card, 0,
                            *out.fs + " is not FAT32 or exFAT: the PSP cannot read this card."});
  }
  for (const Found::Leftover& l : found.leftovers) {
    out.problems.push_back({l.temp ? "temp" : "macos", l.path, l.size,
                            l.temp
                                ? "Left by a copy that did not finish."
                                : "Left by macOS for itself; the PSP shows it as corrupted data."});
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
  require_card(card);
  Found found = walk_card(card_root(card));
  CleanResult result;
  for (const Found::Leftover& l : found.leftovers) {
    // A temporary file that a running job is writing is no leftover: its target is held by
    // that job, and is passed over. Holding the target while the file goes keeps a job from
    // starting on it meanwhile.
    writers::Claim hold;
    if (l.temp) {
      try {
        hold = writers::claim(l.path.substr(0, l.path.size() - TEMP_SUFFIX.size()));
      } catch (const Error&) {
        continue;
      }
    }
    remove_path(l.path);
    result.removed.push_back(l.path);
    result.freed += l.size;
  }
  flush_card(card);
  return result;
}

std::optional<std::string> refusal(const std::string& card, const std::vector<std::string>& paths) {
  const std::string root = card_root(card);
  const std::string prefix = root == "/" ? root : root + "/";
  for (const std::string& given : paths) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.find('\0') != std::string::npos || !path.starts_with(prefix)) return refuse(given);
    std::vector<std::string> parts;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    for (;;) {
      std::size_t slash = rest.find('/');
      parts.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    for (const std::string& part : parts) {
      if (part.empty() || part == "." || part == ".." || is_leftover_name(part)) {
        return refuse(given);
      }
    }
    // Every folder on the way must be a real folder of the card, not a link out of it.
    std::string at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at = join(at, parts[i]);
      if (!is_real(at, platform::FileKind::folder)) return refuse(given);
    }
    const std::string& last = parts.back();
    bool image = parts.size() >= 2 && iequals(parts[0], "ISO") &&
                 naming::is_game_ext(naming::extension(last)) &&
                 is_real(path, platform::FileKind::regular);
    bool game_folder = parts.size() == 3 && iequals(parts[0], "PSP") && iequals(parts[1], "GAME") &&
                       is_real(path, platform::FileKind::folder);
    if (game_folder) {
      game_folder = false;
      for (const std::string& name : names_in(path)) {
        if (iequals(name, "EBOOT.PBP") && is_real(join(path, name), platform::FileKind::regular)) {
          game_folder = true;
        }
      }
    }
    if (!image && !game_folder) return refuse(given);
  }
  return std::nullopt;
}

RemoveResult remove_games(const std::string& card, const std::vector<std::string>& paths) {
  require_card(card);
  if (auto why = refusal(card, paths)) throw Error(*why);
  RemoveResult result;
  for (const std::string& given : paths) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A path given twice is gone the second time.
    if (std::find(result.removed.begin(), result.removed.end(), path) != result.removed.end()) {
      continue;
    }
    std::uint64_t size = tree_size(path);
    remove_path(path);
    result.removed.push_back(path);
    result.freed += size;
  }
  flush_card(card);
  return result;
}

}  // namespace tess::psp::card_contents
