/*
 * Converts paths to message text and back. short_path trims long paths. escape_path_bytes turns
 * arbitrary bytes into UTF-8 text with "%XX" escapes, and unescape_path_bytes reverses it. The
 * has_nul checks reject paths that no system call could open.
 */
#include "platform/path_text.hpp"

#include "platform/text.hpp"

namespace tess::platform {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// A UTF-8 continuation byte has the form 10xxxxxx; a cut must never land in front of one.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool path_has_nul(const std::filesystem::path& path) {
  return path.native().find(std::filesystem::path::value_type{}) !=
         std::filesystem::path::string_type::npos;
}

std::string short_path(std::string_view path) {
  if (path.size() <= QUOTED_PATH_MAX) return std::string(path);
  // With a 3-byte ellipsis, keep = (300 - 3) / 2 = 148. The result is at most 148 + 3 + 148 = 299
  // bytes. head steps back and tail steps forward so both cuts fall on a character's first byte.
  const std::size_t keep = (QUOTED_PATH_MAX - ELLIPSIS.size()) / 2;
  std::size_t head = keep;
  while (head > 0 && continuation_byte(path[head])) --head;
  std::size_t tail = path.size() - keep;
  while (tail < path.size() && continuation_byte(path[tail])) ++tail;
  std::string out(path.substr(0, head));
  out += ELLIPSIS;
  out += path.substr(tail);
  return out;
}

std::string escape_path_bytes(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  auto escape = [&](unsigned char c) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    const char32_t cp = decode_utf8_one(bytes, i);
    std::string_view seq = bytes.substr(start, i - start);
    // A U+FFFD spelled by its own three bytes is kept; any other sequence that decodes to U+FFFD
    // is escaped byte by byte.
    if (cp == 0xFFFD && seq != "\xEF\xBF\xBD") {
      for (char c : seq) escape(static_cast<unsigned char>(c));
    } else if (cp < 0x20 || cp == 0x7F || cp == '%') {
      escape(static_cast<unsigned char>(cp));
    } else {
      out += seq;
    }
  }
  return out;
}

std::optional<std::string> unescape_path_bytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" needs two more characters after it; with fewer left the text is rejected.
    if (text.size() - i < 3) return std::nullopt;
    const int hi = digit(text[i + 1]);
    const int lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Lower-case hex digits are accepted too, though escape_path_bytes writes only upper-case
    // ones.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A "%00" would decode to a NUL, which names no file.
  if (has_nul(out)) return std::nullopt;
  return out;
}

}  // namespace tess::platform
