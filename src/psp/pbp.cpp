/*
 * Reads an EBOOT.PBP header, cuts one part out by its offsets and, for metadata, parses the
 * PARAM.SFO part and takes its trimmed TITLE and DISC_ID.
 */
#include "psp/pbp.hpp"

#include <exception>
#include <variant>

#include "platform/text.hpp"
#include "psp/byte_order.hpp"
#include "psp/sfo.hpp"

namespace tess::psp::pbp {

namespace {

std::optional<std::string> sfo_text(const sfo::SfoMap& map, std::string_view key) {
  const sfo::Value* v = map.find(key);
  const auto* text = v ? std::get_if<std::string>(v) : nullptr;
  if (!text) return std::nullopt;
  std::string t = platform::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<Header> parse_header(std::string_view bytes) {
  if (bytes.size() < HEADER_SIZE || bytes.substr(0, 4) != MAGIC) return std::nullopt;
  Header h;
  h.version = read_u32(bytes, 4);
  // The offsets take bytes 8 to 39, four bytes each, which is why HEADER_SIZE is 40.
  for (std::size_t i = 0; i < h.offsets.size(); ++i) h.offsets[i] = read_u32(bytes, 8 + 4 * i);
  return h;
}

std::optional<std::string> read_part(DiscReader& reader, Part part) {
  reader.seek(0);
  std::optional<Header> h = parse_header(reader.read(HEADER_SIZE));
  if (!h) return std::nullopt;
  const std::uint64_t size = reader.seek(0, 2);
  const auto i = static_cast<std::size_t>(part);
  const std::uint64_t begin = h->offsets[i];
  // A part ends where the next one begins; the last one, data_psar, runs to `size`.
  const std::uint64_t end = i + 1 < h->offsets.size() ? h->offsets[i + 1] : size;
  // Rejects a part that starts inside the header, an empty or reversed range, one past the end of
  // the file, or one above MAX_PART, so a damaged offset never drives a huge read.
  if (begin < HEADER_SIZE || end <= begin || end > size || end - begin > MAX_PART) {
    return std::nullopt;
  }
  reader.seek(static_cast<std::int64_t>(begin));
  std::string bytes = reader.read(static_cast<std::int64_t>(end - begin));
  // A short read means the file ended early, so no partial part is returned.
  if (bytes.size() != end - begin) return std::nullopt;
  return bytes;
}

iso9660::GameInfo read_game_info(DiscReader& reader) {
  iso9660::GameInfo info;
  try {
    std::optional<std::string> param = read_part(reader, Part::param_sfo);
    if (!param) return info;
    sfo::SfoMap map = sfo::parse_sfo(*param);
    info.title = sfo_text(map, "TITLE");
    info.game_id = sfo_text(map, "DISC_ID");
  } catch (const std::exception&) {
    // Metadata is best-effort: an unreadable file simply has none.
  }
  return info;
}

}  // namespace tess::psp::pbp
