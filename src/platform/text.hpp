// Text helpers: UTF-8 decoding with replacement, the Unicode white-space set, trimming and
// lower-casing. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tess::platform {

// Decodes one code point of `s` at byte offset `i` and advances `i`. An ill-formed
// sequence yields U+FFFD for its maximal subpart (the Unicode recommended practice, as
// Python's decoder with errors="replace" does), consuming exactly that subpart.
char32_t decode_utf8_one(std::string_view s, std::size_t& i);

// Re-encodes `bytes` as well-formed UTF-8, replacing ill-formed parts with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Whether every byte sequence in `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

void append_utf8(std::string& out, char32_t cp);

// The Unicode white-space set: U+0009-000D, U+001C-001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// Removes white space of that set from both ends of a UTF-8 string.
std::string trim(std::string_view s);

// Lower-cases a UTF-8 string code point by code point with the host's Unicode case tables:
// the C library's in a UTF-8 locale on macOS and Linux (ASCII by the plain rule when no such
// locale exists), Windows' invariant locale on Windows. Ill-formed UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view s);

// The last `n` code points of UTF-8 text (all of it when it is shorter).
std::string last_chars(std::string_view s, std::size_t n);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

}  // namespace tess::platform
