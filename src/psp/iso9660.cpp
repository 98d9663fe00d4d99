/*
 * Reads single files out of an ISO 9660 image through a DiscReader without unpacking it. read_from
 * splits the target into upper-cased path parts, find_root scans the volume descriptors for the
 * primary one's root directory, and parse_dir lists each directory along the path until the file's
 * extent is read whole. read_game_info builds on read_from: it takes TITLE and DISC_ID from
 * PARAM.SFO, then the start of UMD_DATA.BIN when no id was found. The path-taking wrappers pick a
 * CsoReader or an ImageFile by extension and return nullopt or an empty GameInfo when opening
 * throws.
 */
#include "psp/iso9660.hpp"

#include <variant>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/utf16.hpp"
#include "psp/byte_order.hpp"
#include "psp/cso_read.hpp"
#include "psp/sfo.hpp"

namespace tess::psp::iso9660 {

using detail::DirEntry;
using detail::Extent;

namespace {

constexpr std::uint64_t FIRST_DESCRIPTOR = 16;
constexpr std::uint64_t DESCRIPTOR_SECTORS = 24;
constexpr std::size_t MIN_DESCRIPTOR = 190;
// Fixed part of a directory record before its name, which starts at this offset; the name length
// byte sits at offset 32.
constexpr std::size_t MIN_RECORD = 33;
constexpr std::size_t UMD_DATA_PREFIX = 64;

// ASCII, with every byte of 0x80 and above as U+FFFD.
std::string ascii_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

std::string record_name(std::string_view raw) {
  // Single bytes 0 and 1 are ISO 9660's identifiers for the directory itself and its parent.
  if (raw.size() == 1 && raw[0] == '\0') return ".";
  if (raw.size() == 1 && raw[0] == '\1') return "..";
  std::string name = ascii_text(raw);
  // Drops the version suffix: "EBOOT.BIN;1" gives "EBOOT.BIN". Without a ';', find returns npos
  // and the whole name is kept.
  return name.substr(0, name.find(';'));
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string read_extent(DiscReader& reader, std::uint64_t sector, std::uint64_t length) {
  // The product is taken in 64 bits, so an extent past 4 GiB does not wrap.
  reader.seek(static_cast<std::int64_t>(sector * SECTOR));
  return reader.read(static_cast<std::int64_t>(length));
}

// A text member of PARAM.SFO, trimmed; nullopt when absent or empty. Any other kind of
// value is a failure of the reading, except the forms that mean "no value" (0, no bytes).
std::optional<std::string> sfo_text(const sfo::SfoMap& map, std::string_view key) {
  const sfo::Value* v = map.find(key);
  if (!v) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(v)) {
    std::string t = platform::trim(*text);
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (const auto* number = std::get_if<std::uint32_t>(v); number && *number == 0) {
    return std::nullopt;
  }
  if (const auto* raw = std::get_if<sfo::RawBytes>(v); raw && raw->bytes.empty()) {
    return std::nullopt;
  }
  throw Error("PARAM.SFO value " + std::string(key) + " is not text");
}

}  // namespace

namespace detail {

std::optional<Extent> find_root(DiscReader& reader) {
  for (std::uint64_t s = FIRST_DESCRIPTOR; s < FIRST_DESCRIPTOR + DESCRIPTOR_SECTORS; ++s) {
    reader.seek(static_cast<std::int64_t>(s * SECTOR));
    std::string d = reader.read(SECTOR);
    // A short read means the image ends inside the descriptor area, so the search stops rather
    // than reading on.
    if (d.size() < MIN_DESCRIPTOR) return std::nullopt;
    if (d.compare(1, 5, "CD001") != 0) continue;
    auto type = static_cast<unsigned char>(d[0]);
    // Type 1 is the primary volume descriptor. Its root directory record starts at byte 156, with
    // the extent at +2 and the length at +10.
    if (type == 1) return Extent{read_u32(d, 156 + 2), read_u32(d, 156 + 10)};
    // Type 255 ends the descriptor set, so no primary descriptor follows.
    if (type == 255) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<DirEntry> parse_dir(DiscReader& reader, Extent dir) {
  std::vector<DirEntry> entries;
  // Rounds up to whole sectors so padding at a sector's end is read too: a length of 2100 reads
  // 4096 bytes.
  const std::uint64_t whole = (std::uint64_t{dir.length} + SECTOR - 1) / SECTOR * SECTOR;
  const std::string data = read_extent(reader, dir.extent, whole);
  std::size_t off = 0;
  while (off < dir.length && off < data.size()) {
    auto len = static_cast<unsigned char>(data[off]);
    if (len == 0) {
      // A zero length byte marks padding up to the sector's end. The scan jumps to the next
      // boundary: offset 1500 becomes 2048.
      off = (off / SECTOR + 1) * SECTOR;
      continue;
    }
    // Near the end of the data the view can be shorter than len, and the size check below catches
    // that.
    std::string_view rec = std::string_view(data).substr(off, len);
    if (rec.size() < MIN_RECORD) break;
    auto name_len = static_cast<unsigned char>(rec[32]);
    DirEntry e;
    e.extent = read_u32(rec, 2);
    e.length = read_u32(rec, 10);
    // Bit 1 of the file flags marks a directory.
    e.is_dir = (static_cast<unsigned char>(rec[25]) & 2) != 0;
    // substr clamps a name length that runs past the record.
    e.name = record_name(rec.substr(MIN_RECORD, name_len));
    entries.push_back(std::move(e));
    off += len;
  }
  return entries;
}

}  // namespace detail

std::unique_ptr<DiscReader> open_reader(const std::filesystem::path& image_path) {
  // The extension is compared lower-cased, so "Game.CSO" opens as a CSO.
  std::string lower = platform::ascii_lower(platform::utf8_of(image_path.filename()));
  if (lower.ends_with(".cso") || lower.ends_with(".zso")) {
    return std::make_unique<CsoReader>(image_path);
  }
  return std::make_unique<ImageFile>(image_path);
}

std::optional<std::string> read_from(DiscReader& reader, std::string_view target) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : target) {
    if (c == '/' || c == '\\') {
      // Empty parts from leading or doubled separators are dropped: "/PSP_GAME//PARAM.SFO" gives
      // two parts.
      if (!part.empty()) parts.push_back(ascii_upper(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(ascii_upper(part));

  std::optional<Extent> root = detail::find_root(reader);
  if (!root) return std::nullopt;
  // The root is wrapped as a directory entry so the loop treats it like any other. An empty target
  // stops here and is then refused as a directory.
  DirEntry current{".", root->extent, root->length, true};
  for (const std::string& want : parts) {
    // The size limit is checked before a directory is read whole.
    if (!current.is_dir || current.length > MAX_READ) return std::nullopt;
    std::vector<DirEntry> listing = detail::parse_dir(reader, {current.extent, current.length});
    const DirEntry* found = nullptr;
    for (const DirEntry& e : listing) {
      // Both sides are upper-cased, so matching ignores letter case, and the first match wins.
      if (ascii_upper(e.name) == want) {
        found = &e;
        break;
      }
    }
    if (!found) return std::nullopt;
    current = *found;
  }
  if (current.is_dir || current.length > MAX_READ) return std::nullopt;
  return read_extent(reader, current.extent, current.length);
}

std::optional<std::string> read_file(const std::filesystem::path& image_path,
                                     std::string_view target) {
  std::unique_ptr<DiscReader> reader;
  try {
    reader = open_reader(image_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The reader closes its file on every path when it goes out of scope.
  return read_from(*reader, target);
}

GameInfo read_game_info(DiscReader& reader) {
  GameInfo info;
  try {
    std::optional<std::string> param = read_from(reader, "PSP_GAME/PARAM.SFO");
    if (param && !param->empty()) {
      sfo::SfoMap map = sfo::parse_sfo(*param);
      // sfo_text throws on a non-text value. The catch below then keeps whatever was set before.
      info.title = sfo_text(map, "TITLE");
      info.game_id = sfo_text(map, "DISC_ID");
    }
    if (!info.game_id) {
      std::optional<std::string> umd = read_from(reader, "UMD_DATA.BIN");
      if (umd && !umd->empty()) {
        // Only the first 64 bytes are used, and the id ends at the first '|': "ABCD-12345|..."
        // gives "ABCD-12345".
        std::string text = ascii_text(std::string_view(*umd).substr(0, UMD_DATA_PREFIX));
        std::string id = platform::trim(text.substr(0, text.find('|')));
        if (!id.empty()) info.game_id = std::move(id);
      }
    }
  } catch (const std::exception&) {
    // Metadata is best-effort: what was found before the failure stands.
  }
  return info;
}

GameInfo read_game_info(const std::filesystem::path& image_path) {
  std::unique_ptr<DiscReader> reader;
  try {
    reader = open_reader(image_path);
  } catch (const std::exception&) {
    return {};
  }
  return read_game_info(*reader);
}

std::optional<std::string> extract_icon(const std::filesystem::path& image_path) {
  return read_file(image_path, "PSP_GAME/ICON0.PNG");
}

}  // namespace tess::psp::iso9660
