/*
 * Decodes and re-encodes UTF-8 by hand: decode_utf8_one() reads one code point, or U+FFFD, and
 * advances an index; append_utf8() writes a code point back; sanitize_utf8(), is_valid_utf8(),
 * trim() and last_chars() build on these. No loop over input can stall, because decode_utf8_one()
 * advances the index by at least one byte in every branch.
 */
#include "platform/text.hpp"

namespace tess::platform {

char32_t decode_utf8_one(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  char32_t cp;
  // Lead bytes E0 and F0 raise the second byte's minimum to reject overlong forms; ED lowers its
  // maximum to exclude surrogates and F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF never start a sequence and are replaced one byte at
    // a time.
    ++i;
    return 0xFFFD;
  }
  std::size_t k = i + 1;
  for (int n = 0; n < need; ++n, ++k) {
    unsigned char min = n == 0 ? lo : 0x80, max = n == 0 ? hi : 0xBF;
    // Example: E2 82 41 gives U+FFFD for E2 82 and leaves i on 41, which the next call decodes as
    // 'A'.
    if (k >= s.size() || byte(k) < min || byte(k) > max) {
      i = k;  // the maximal subpart ends before the offending byte
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) append_utf8(out, decode_utf8_one(bytes, i));
  return out;
}

// Re-encoding changes the bytes only where it replaced something, so equality means every sequence
// was well-formed.
bool is_valid_utf8(std::string_view s) { return sanitize_utf8(s) == s; }

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // Find the first non-space code point.
  std::size_t i = 0;
  bool found = false;
  // Each non-space code point moves end past itself, so end stops after the last one while begin
  // stays at the first.
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = decode_utf8_one(s, i);
    if (!is_unicode_space(cp)) {
      if (!found) begin = start;
      found = true;
      end = i;
    }
  }
  if (!found) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Adding 32 maps 'A'-'Z' onto 'a'-'z'; bytes of multi-byte sequences are 0x80 or above and
    // never match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string last_chars(std::string_view s, std::size_t n) {
  std::size_t i = s.size();
  // Counts bytes that are not continuation bytes (10xxxxxx), each starting a code point. For "ab"
  // followed by C3 A9 and n = 1, i steps back over A9, then C3 counts one, and the two bytes are
  // returned.
  for (std::size_t count = 0; i > 0 && count < n;) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
  }
  return std::string(s.substr(i));
}

}  // namespace tess::platform
