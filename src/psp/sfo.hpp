// PARAM.SFO: the table of named values a PSP game carries at PSP_GAME/PARAM.SFO. `parse_sfo`
// turns the file's bytes into an ordered map from key to value. Pure: no I/O, no state, any
// thread, and it never throws; a damaged blob yields the entries that could be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tess::psp::sfo {

inline constexpr std::string_view MAGIC{"\0PSF", 4};
inline constexpr std::uint16_t FMT_UTF8_SPECIAL = 0x0004;
inline constexpr std::uint16_t FMT_UTF8 = 0x0204;
inline constexpr std::uint16_t FMT_INT32 = 0x0404;

// A value kept as the bytes stored: any other format code, or an integer too short to read.
struct RawBytes {
  std::string bytes;
  bool operator==(const RawBytes&) const = default;
};

// Text (UTF-8, well-formed), an unsigned 32-bit integer, or raw bytes.
using Value = std::variant<std::string, std::uint32_t, RawBytes>;

// Entries in the order of the index; a key occurs once (a repeated key replaced the earlier
// value in the earlier place). The map owns its keys and values.
struct SfoMap {
  std::vector<std::pair<std::string, Value>> entries;

  // The value stored under `key`, or nullptr.
  const Value* find(std::string_view key) const;
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
};

// Parses a whole PARAM.SFO. A blob that is too short or lacks the magic yields an empty map;
// every offset is checked against the blob's length, whatever the header claims.
SfoMap parse_sfo(std::string_view blob);

}  // namespace tess::psp::sfo
