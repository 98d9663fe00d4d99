/*
 * Parses a PARAM.SFO blob. It reads the key-table offset, data-table offset and entry count from
 * the header, then walks the fixed-size index entries. Each key is read as a NUL-terminated string
 * from the key table, and each value from the data table by its format code. Entries keep index
 * order, and find searches them linearly.
 */
#include "psp/sfo.hpp"

#include <unordered_map>

#include "platform/text.hpp"
#include "psp/byte_order.hpp"

namespace tess::psp::sfo {

namespace {

// The entry count at byte 16 is the header's last field, so the index begins at byte 20.
constexpr std::uint64_t HEADER_SIZE = 20;
constexpr std::uint64_t ENTRY_SIZE = 16;

}  // namespace

const Value* SfoMap::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

SfoMap parse_sfo(std::string_view blob) {
  SfoMap result;
  if (blob.size() < HEADER_SIZE || blob.substr(0, 4) != MAGIC) return result;
  const std::uint64_t size = blob.size();
  const std::uint64_t key_table = read_u32(blob, 8);
  const std::uint64_t data_table = read_u32(blob, 12);
  const std::uint64_t count = read_u32(blob, 16);

  // Where each key already stands, so that a repeated key keeps its first place without a
  // linear search per entry (a large blob may hold tens of thousands of entries).
  std::unordered_map<std::string, std::size_t> place;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t base = HEADER_SIZE + ENTRY_SIZE * i;
    // An index cut off by the blob's end ends the walk: a 52-byte blob gives entries 0 and 1,
    // since entry 2 would end at byte 68.
    if (base + ENTRY_SIZE > size) break;
    const std::uint16_t key_offset = read_u16(blob, base);
    const std::uint16_t format = read_u16(blob, base + 2);
    const std::uint64_t value_length = read_u32(blob, base + 4);
    const std::uint64_t value_offset = read_u32(blob, base + 12);

    const std::uint64_t key_start = key_table + key_offset;
    // A key past the end, or one with no terminating NUL, drops only this entry.
    if (key_start >= size) continue;
    const std::size_t key_end = blob.find('\0', key_start);
    if (key_end == std::string_view::npos) continue;
    std::string key = platform::sanitize_utf8(blob.substr(key_start, key_end - key_start));

    const std::uint64_t value_start = data_table + value_offset;
    std::string_view bytes;
    // substr clamps the length to the blob's end. A value starting beyond it stays empty and so
    // becomes RawBytes of nothing.
    if (value_start < size) bytes = blob.substr(value_start, value_length);

    Value value;
    if (format == FMT_UTF8 || format == FMT_UTF8_SPECIAL) {
      // Text ends at its first NUL, or at the value's length when it has none.
      value = platform::sanitize_utf8(bytes.substr(0, bytes.find('\0')));
    } else if (format == FMT_INT32 && bytes.size() >= 4) {
      value = read_u32(bytes, 0);
    } else {
      value = RawBytes{std::string(bytes)};
    }

    // The position is recorded only on a key's first sight; a repeat overwrites the value there.
    auto [it, inserted] = place.try_emplace(key, result.entries.size());
    if (inserted) {
      result.entries.emplace_back(std::move(key), std::move(value));
    } else {
      result.entries[it->second].second = std::move(value);
    }
  }
  return result;
}

}  // namespace tess::psp::sfo
