/*
 * Reads DAT files, in Logiqx XML or clrmamepro text, into a Dat of roms with lower-case hex
 * digests, keeps imported ones in a JSON index in the config folder, and judges a dumped image
 * against them. Both parsers fill GameFields and Fields with pointers into their own parse trees
 * and hand them to add_game and add_rom, which check the values and copy them into DatRom.
 * import_dat parses first, then under a lock rewrites the index, keeping only records whose path
 * is in the "dat_files" setting, and then adds its path to that setting. load_dats reads the
 * records back in setting order, and Matcher sorts their roms by size to judge an image's digests.
 */
#include "psp/dat.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <mutex>

#include "platform/file_read.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "psp/config.hpp"
#include "psp/xml.hpp"

namespace tess::psp::dat {

namespace json = boost::json;

namespace {

// ASCII-only tests, so the result depends neither on the locale nor on whether char is signed for
// bytes above 127.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_upper(c) || is_digit(c) || (c >= 'a' && c <= 'z'); }

// Hexadecimal of exactly `digits` digits, lower-cased; nullopt when `s` is not that.
std::optional<std::string> hex_of(std::string_view s, std::size_t digits) {
  // The length is checked before anything else, so seven hex digits fail where eight are wanted;
  // "DEADBEEF" with 8 digits gives "deadbeef".
  if (s.size() != digits) return std::nullopt;
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return std::nullopt;
    out += c;
  }
  return out;
}

// What a game or rom record holds, whichever form it was read from.
struct Fields {
  // Each pointer points into the parse tree and is null when the key or attribute is absent;
  // add_rom treats an empty value like an absent one.
  const std::string* name = nullptr;
  const std::string* size = nullptr;
  const std::string* crc = nullptr;
  const std::string* md5 = nullptr;
  const std::string* sha1 = nullptr;
  const std::string* serial = nullptr;
  const std::string* status = nullptr;
};

struct GameFields {
  const std::string* name = nullptr;
  const std::string* serial = nullptr;
  std::vector<Fields> roms;
  int line = 0;
};

// Checks one rom and adds it to the DAT. `where` names the place for messages.
void add_rom(Dat& dat, const GameFields& g, const Fields& r, const std::string& where) {
  // A nodump rom is dropped before any check, so it needs no size or digest and does not make its
  // game count.
  if (r.status && *r.status == "nodump") return;
  if (!r.name || r.name->empty()) throw DatError(where + ": a rom without a name");
  // At most 19 digits keeps the value below 2^64 (twenty digits), so stoull cannot throw
  // out_of_range; "" or "12k" is refused.
  if (!r.size || r.size->empty() || r.size->size() > 19 ||
      !std::all_of(r.size->begin(), r.size->end(), is_digit)) {
    throw DatError(where + ": the rom \"" + *r.name + "\" has no usable size");
  }
  DatRom rom{*g.name, *r.name, std::stoull(*r.size)};
  // An absent or empty digest gives nullopt, but a present one of the wrong length or with a
  // non-hex character is an error rather than being ignored.
  auto digest = [&](const std::string* s, std::size_t digits, const char* label) {
    if (!s || s->empty()) return std::optional<std::string>();
    auto hex = hex_of(*s, digits);
    if (!hex) throw DatError(where + ": the rom \"" + *r.name + "\" has a bad " + label);
    return hex;
  };
  rom.crc = digest(r.crc, 8, "crc");
  rom.md5 = digest(r.md5, 32, "md5");
  rom.sha1 = digest(r.sha1, 40, "sha1");
  // judge compares only digests, so a rom with none could never be verified.
  if (!rom.crc && !rom.md5 && !rom.sha1) {
    throw DatError(where + ": the rom \"" + *r.name + "\" has no digest");
  }
  // The first source holding a game id wins, in this order: the rom's serial, the game's serial,
  // the game's name, the rom's name.
  for (const std::string* s : {r.serial, g.serial, g.name, r.name}) {
    if (s && (rom.game_id = game_id_in(*s))) break;
  }
  dat.roms.push_back(std::move(rom));
}

void add_game(Dat& dat, const GameFields& g, const std::string& where) {
  if (!g.name || g.name->empty()) throw DatError(where + ": a game without a name");
  // A game whose roms were all nodump adds nothing and is not counted in games.
  std::size_t before = dat.roms.size();
  for (const Fields& r : g.roms) add_rom(dat, g, r, where + ", game \"" + *g.name + "\"");
  if (dat.roms.size() > before) ++dat.games;
}

// --- Logiqx XML ---

Dat parse_logiqx(std::string_view text) {
  xml::Element root;
  try {
    // Parse errors are rethrown as DatError, so callers of parse_dat catch one type.
    root = xml::parse(text);
  } catch (const xml::ParseError& e) {
    throw DatError(std::string("not well-formed XML: ") + e.what());
  }
  if (root.name != "datafile") {
    throw DatError("the root element is <" + root.name + ">, not the <datafile> of a DAT");
  }
  Dat dat;
  // The header and each of its fields are optional; a missing one leaves an empty string, and
  // import_dat later replaces an empty name with the file's stem.
  if (const xml::Element* header = root.child("header")) {
    for (auto [key, into] :
         {std::pair{"name", &dat.name}, std::pair{"description", &dat.description},
          std::pair{"version", &dat.version}}) {
      if (const xml::Element* e = header->child(key)) *into = e->text;
    }
  }
  for (const xml::Element& game : root.children) {
    // Children other than game or machine, the header included, are skipped.
    if (game.name != "game" && game.name != "machine") continue;
    GameFields g;
    g.name = game.attribute("name");
    if (const xml::Element* serial = game.child("serial")) g.serial = &serial->text;
    for (const xml::Element& rom : game.children) {
      if (rom.name != "rom") continue;
      g.roms.push_back({rom.attribute("name"), rom.attribute("size"), rom.attribute("crc"),
                        rom.attribute("md5"), rom.attribute("sha1"), rom.attribute("serial"),
                        rom.attribute("status")});
    }
    // Messages name the game element's line, counted from its offset in the text.
    add_game(dat, g, "line " + std::to_string(xml::line_of(text, game.offset)));
  }
  return dat;
}

// --- clrmamepro text ---

// name ( key value key ( ... ) ... ): every value is a word, a quoted text or a block.
struct Block {
  // An item holds either a word in value or a non-null block; line is the line on which its key
  // began.
  struct Item {
    std::string key;
    std::string value;
    std::unique_ptr<Block> block;
    int line = 0;
  };
  std::vector<Item> items;

  // Items whose value is a block are passed over, so "name ( ... )" is not a name; for a repeated
  // key the first one wins.
  const std::string* value(std::string_view key) const {
    for (const Item& i : items) {
      if (i.key == key && !i.block) return &i.value;
    }
    return nullptr;
  }
};

class CmpReader {
 public:
  explicit CmpReader(std::string_view text) : text_(text) {}

  // The top level: a list of blocks (clrmamepro, game, resource, machine...).
  Block top() {
    Block b;
    for (;;) {
      skip();
      if (pos_ >= text_.size()) return b;
      b.items.push_back(item(0));
      // At the top level every item must be a block; "name x" outside any block fails.
      if (!b.items.back().block) fail("\"" + b.items.back().key + "\" outside any block");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw DatError("line " + std::to_string(line_) + ": " + what);
  }
  void skip() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // Lines are counted only here, which is enough because neither a word nor a quoted text can
      // contain a newline.
      if (c == '\n') ++line_;
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }
  enum class Kind { open, close, word, end };
  Kind token(std::string& out) {
    skip();
    if (pos_ >= text_.size()) return Kind::end;
    char c = text_[pos_];
    if (c == '(') return ++pos_, Kind::open;
    if (c == ')') return ++pos_, Kind::close;
    if (c == '"') {
      std::size_t close = text_.find('"', pos_ + 1);
      std::size_t eol = text_.find('\n', pos_ + 1);
      // A quoted text must close on its own line and has no escape; with no newline left, eol is
      // npos and any closing quote will do.
      if (close == std::string_view::npos || close > eol)
        fail("a quoted text that is never closed");
      out = std::string(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return Kind::word;
    }
    // The first character is none of the stop characters, so every word holds at least one; a
    // quote ends a word, so a"b" reads as two words.
    std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view(" \t\r\n()\"").find(text_[pos_]) == std::string_view::npos)
      ++pos_;
    out = std::string(text_.substr(start, pos_ - start));
    return Kind::word;
  }
  Block::Item item(int depth) {
    Block::Item it;
    it.line = line_;
    // A parenthesis where a key belongs fails here.
    if (token(it.key) != Kind::word) fail("a key was expected");
    std::string value;
    switch (token(value)) {
      case Kind::word:
        it.value = std::move(value);
        return it;
      case Kind::open:
        // Top-level items are at depth 0, so at most nine nested blocks are read, which bounds the
        // recursion.
        if (depth >= 8) fail("blocks nested too deep");
        it.block = std::make_unique<Block>();
        for (;;) {
          skip();
          // The closing parenthesis is looked for before each item; otherwise item() would fail
          // with "a key was expected".
          if (pos_ < text_.size() && text_[pos_] == ')') {
            ++pos_;
            return it;
          }
          if (pos_ >= text_.size()) fail("the block \"" + it.key + "\" is never closed");
          it.block->items.push_back(item(depth + 1));
        }
      default:
        // Reached when a key is followed by ')' or by the end of the text.
        fail("\"" + it.key + "\" has no value");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

Dat parse_clrmamepro(std::string_view text) {
  Block top = CmpReader(text).top();
  Dat dat;
  bool header = false;
  for (const Block::Item& b : top.items) {
    if (b.key == "clrmamepro") {
      header = true;
      for (auto [key, into] :
           {std::pair{"name", &dat.name}, std::pair{"description", &dat.description},
            std::pair{"version", &dat.version}}) {
        // top() has already refused every top-level item without a block, so b.block is never null
        // here.
        if (const std::string* v = b.block->value(key)) *into = *v;
      }
      continue;
    }
    if (b.key != "game" && b.key != "machine") continue;
    GameFields g;
    g.name = b.block->value("name");
    g.serial = b.block->value("serial");
    for (const Block::Item& r : b.block->items) {
      // A rom given as a word rather than a block is ignored.
      if (r.key != "rom" || !r.block) continue;
      const Block& rom = *r.block;
      g.roms.push_back({rom.value("name"), rom.value("size"), rom.value("crc"), rom.value("md5"),
                        rom.value("sha1"), rom.value("serial"), rom.value("status")});
    }
    add_game(dat, g, "line " + std::to_string(b.line));
  }
  // Only a text with neither a header nor a rom fails here; a header with no rom goes on to fail
  // in parse_dat with a different message.
  if (!header && dat.roms.empty()) throw DatError("no clrmamepro header and no game");
  return dat;
}

// --- the index ---

std::filesystem::path index_path() { return config::config_dir() / std::string(INDEX_NAME); }

// A function-local static, built on first use; it orders imports within this process only.
std::mutex& import_lock() {
  static std::mutex m;
  return m;
}

json::value rom_json(const DatRom& r) { return json::value_from(r); }

// A key holding a value that is not a string counts as absent.
std::optional<std::string> opt_string(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::string string_or_empty(const json::object& o, std::string_view key) {
  return opt_string(o, key).value_or("");
}

// The index as kept: {"dats": [{path, name, description, version, games, roms: [...]}]}.
json::array load_index() {
  try {
    json::value v;
    if (platform::parse_json(platform::read_file(index_path()), v) && v.is_object()) {
      if (json::value* dats = v.get_object().if_contains("dats"); dats && dats->is_array()) {
        return std::move(dats->get_array());
      }
    }
  } catch (const std::exception&) {
    // No index yet, or one that cannot be read: nothing imported.
  }
  return {};
}

// Entries that are not strings, or are empty, are dropped; a missing setting, or one that is not
// an array, gives no files.
std::vector<std::string> dat_files_setting() {
  std::vector<std::string> out;
  json::object cfg = config::load();
  if (const json::value* v = cfg.if_contains("dat_files"); v && v->is_array()) {
    for (const json::value& p : v->get_array()) {
      if (p.is_string() && !p.get_string().empty()) out.emplace_back(p.get_string());
    }
  }
  return out;
}

std::optional<Dat> dat_from_index(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  Dat d;
  d.path = string_or_empty(o, "path");
  d.name = string_or_empty(o, "name");
  d.description = string_or_empty(o, "description");
  d.version = string_or_empty(o, "version");
  // The games count is accepted as an unsigned or a non-negative signed JSON integer; anything
  // else leaves it at the default.
  if (const json::value* g = o.if_contains("games"); g && g->is_uint64()) d.games = g->as_uint64();
  if (const json::value* g = o.if_contains("games"); g && g->is_int64() && g->as_int64() >= 0) {
    d.games = static_cast<std::uint64_t>(g->as_int64());
  }
  const json::value* roms = o.if_contains("roms");
  // A record with no roms array, or with any malformed rom, is discarded whole rather than loaded
  // in part.
  if (!roms || !roms->is_array()) return std::nullopt;
  for (const json::value& r : roms->get_array()) {
    if (!r.is_object()) return std::nullopt;
    const json::object& ro = r.get_object();
    const json::value* size = ro.if_contains("size");
    if (!size || !(size->is_uint64() || size->is_int64())) return std::nullopt;
    d.roms.push_back(
        {string_or_empty(ro, "game"), string_or_empty(ro, "name"),
         size->is_uint64() ? size->as_uint64() : static_cast<std::uint64_t>(size->as_int64()),
         opt_string(ro, "crc"), opt_string(ro, "md5"), opt_string(ro, "sha1"),
         opt_string(ro, "game_id")});
  }
  return d;
}

DatSummary summary_of(const Dat& d) { return {d.name, d.description, d.version, d.games}; }

}  // namespace

std::optional<std::string> game_id_in(std::string_view text) {
  // Four upper-case letters, an optional hyphen and five digits, standing as a word.
  for (std::size_t i = 0; i + 9 <= text.size(); ++i) {
    // The id must begin a word: in "XABCD12345" nothing matches at the A.
    if (i > 0 && (is_alnum(text[i - 1]) || text[i - 1] == '_')) continue;
    if (!std::all_of(text.begin() + i, text.begin() + i + 4, is_upper)) continue;
    std::size_t d = i + 4;
    if (text[d] == '-') ++d;
    // The hyphen can push the digits past the end, so the bound is checked again.
    if (d + 5 > text.size() || !std::all_of(text.begin() + d, text.begin() + d + 5, is_digit)) {
      continue;
    }
    std::size_t end = d + 5;
    // A trailing letter, digit or underscore refuses the candidate, so "ABCD123456" is no id; the
    // search goes on at the next position.
    if (end < text.size() && (is_alnum(text[end]) || text[end] == '_')) continue;
    return std::string(text.substr(i, 4)) + std::string(text.substr(d, 5));
  }
  return std::nullopt;
}

Dat parse_dat(std::string_view text) {
  std::string_view body = text;
  // A UTF-8 byte order mark is skipped before the form is chosen: '<' means XML, and a letter or
  // digit means clrmamepro.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) throw DatError("the file is empty");
  Dat dat;
  if (body[first] == '<') {
    dat = parse_logiqx(text);
  } else if (is_alnum(body[first])) {
    dat = parse_clrmamepro(body);
  } else {
    throw DatError("neither Logiqx XML nor clrmamepro text");
  }
  // Every DAT that parses therefore holds at least one rom.
  if (dat.roms.empty()) throw DatError("it lists no game with a dump");
  return dat;
}

DatSummary import_dat(const std::string& path) {
  platform::FileStamp stamp = platform::file_stamp(path);
  if (!platform::is_regular_file(path)) throw DatError("it is not a file");
  // The size is checked before the whole file is read into memory.
  if (stamp.size > MAX_DAT_BYTES) throw DatError("it is too large to be a DAT");
  Dat dat = parse_dat(platform::read_file(path));
  dat.path = path;
  // An empty name falls back to the stem: "/dats/psp.dat" gives "psp".
  if (dat.name.empty()) dat.name = std::filesystem::path(path).stem().string();

  // Parsing runs outside the lock, which covers the read, change and write of both the index and
  // the setting, so two imports in this process cannot drop each other's record.
  std::lock_guard guard(import_lock());
  std::vector<std::string> files = dat_files_setting();
  json::array kept;
  for (json::value& v : load_index()) {
    // Only the DATs still in use stay, and this path's record is replaced.
    const json::object* o = v.if_object();
    std::string p = o ? string_or_empty(*o, "path") : "";
    // Records of files no longer in the setting are pruned here, and this path's old record is
    // dropped so that the new one replaces it.
    if (p != path && std::find(files.begin(), files.end(), p) != files.end()) {
      kept.push_back(std::move(v));
    }
  }
  json::array roms;
  roms.reserve(dat.roms.size());
  for (const DatRom& r : dat.roms) roms.push_back(rom_json(r));
  kept.push_back(json::object{{"path", dat.path},
                              {"name", dat.name},
                              {"description", dat.description},
                              {"version", dat.version},
                              {"games", dat.games},
                              {"roms", std::move(roms)}});
  platform::make_dirs(config::config_dir());
  std::filesystem::path index = index_path();
  platform::write_file_atomic(index, index.string() + ".tmp",
                              platform::to_json_text(json::object{{"dats", std::move(kept)}}));

  // The setting is changed after the index is written, and a path already listed keeps its place;
  // should saving the setting fail, the new record stays in the index until a later import prunes
  // it.
  if (std::find(files.begin(), files.end(), path) == files.end()) {
    json::object cfg = config::load();
    json::array list;
    if (const json::value* v = cfg.if_contains("dat_files"); v && v->is_array()) {
      list = v->get_array();
    }
    list.push_back(json::string(path));
    cfg["dat_files"] = std::move(list);
    config::save(cfg);
  }
  return summary_of(dat);
}

// Results follow the setting's order, using the first record for each path; listed files with no
// usable record are left out, and an exception keeps whatever was gathered before it.
std::vector<Dat> load_dats() {
  std::vector<Dat> out;
  try {
    std::vector<std::string> files = dat_files_setting();
    if (files.empty()) return out;
    json::array index = load_index();
    for (const std::string& f : files) {
      for (const json::value& v : index) {
        const json::object* o = v.if_object();
        if (!o || string_or_empty(*o, "path") != f) continue;
        if (auto d = dat_from_index(v)) out.push_back(std::move(*d));
        break;
      }
    }
  } catch (const std::exception&) {
    // A damaged index judges nothing.
  }
  return out;
}

// One entry per listed path, with nullopt where the index has no usable record, so a listed DAT
// that cannot be read still appears.
std::vector<std::pair<std::string, std::optional<DatSummary>>> list_dats() {
  std::vector<Dat> dats = load_dats();
  std::vector<std::pair<std::string, std::optional<DatSummary>>> out;
  for (const std::string& f : dat_files_setting()) {
    auto it = std::find_if(dats.begin(), dats.end(), [&](const Dat& d) { return d.path == f; });
    out.emplace_back(f, it == dats.end() ? std::nullopt : std::optional(summary_of(*it)));
  }
  return out;
}

// --- Matching ---

namespace {

// Upper-cases and drops everything but letters and digits: "abcd-12345" gives "ABCD12345".
std::string id_key(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (is_alnum(c)) out += c;
  }
  return out;
}

}  // namespace

Matcher::Matcher(const std::vector<Dat>& dats) {
  for (const Dat& d : dats) {
    for (const DatRom& r : d.roms) {
      // Pointers to the Dat and DatRom are kept, so the vector passed in must outlive the Matcher
      // unchanged.
      by_size_.push_back({r.size, Ref{&d, &r}});
      // Set when some rom has an md5 but no sha1, the only case in which judge compares md5.
      if (r.md5 && !r.sha1) wants_md5_ = true;
    }
  }
  // The stable sort keeps DAT order and then rom order among roms of equal size, so among matches
  // the earliest in setting order wins.
  std::stable_sort(by_size_.begin(), by_size_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

Matcher::Match Matcher::judge(std::uint64_t size, const Digests* digests,
                              const std::optional<std::string>& game_id) const {
  Match m;
  // Without digests nothing is judged, not even a "bad" verdict for the same game.
  if (!digests) return m;
  auto lo = std::lower_bound(by_size_.begin(), by_size_.end(), size,
                             [](const auto& e, std::uint64_t s) { return e.first < s; });
  std::optional<Ref> same_game;
  std::string want_id = game_id ? id_key(*game_id) : "";
  for (auto it = lo; it != by_size_.end() && it->first == size; ++it) {
    const DatRom& r = *it->second.rom;
    // Each rom is compared by its strongest usable digest only: sha1 when the rom has one, then
    // md5 when both sides have it, then crc; a differing sha1 is not rescued by an equal crc.
    bool match = r.sha1                  ? *r.sha1 == digests->sha1
                 : r.md5 && digests->md5 ? *r.md5 == *digests->md5
                 : r.crc                 ? *r.crc == digests->crc32
                                         : false;
    if (match) {
      m.verdict = {"verified", r.game, r.name};
      m.dat = it->second.dat;
      m.rom = &r;
      return m;
    }
    // The first rom of the same size whose game id equals the image's, after id_key on both,
    // becomes the candidate for "bad": the same game, but a dump that differs.
    if (!same_game && !want_id.empty() && r.game_id && id_key(*r.game_id) == want_id) {
      same_game = it->second;
    }
  }
  // When nothing matched and no game id agreed, the verdict stays at its default.
  if (same_game) {
    m.verdict = {"bad", same_game->rom->game, same_game->rom->name};
    m.dat = same_game->dat;
    m.rom = same_game->rom;
  }
  return m;
}

}  // namespace tess::psp::dat
