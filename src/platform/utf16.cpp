/*
 * Converts between UTF-8 and UTF-16 on top of decode_utf8_one() and append_utf8(), rewrites
 * absolute Windows paths into the "\\?\" long form, and moves paths to and from
 * std::filesystem::path as UTF-8. windows_long_path() first splits a path into a prefix and the
 * rest, then resolves the rest's components with a stack. widen() and narrow() exist only on
 * Windows, where wchar_t is one UTF-16 unit.
 */
#include "platform/utf16.hpp"

#include <vector>

#include "platform/text.hpp"

namespace tess::platform {

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = decode_utf8_one(utf8, i);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // A code point above U+FFFF becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
      // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t unit = utf16[i];
    // A high surrogate followed by a low one is combined and ++i skips the low unit; any surrogate
    // left on its own becomes U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[++i] - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string windows_long_path(std::string_view path) {
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
      (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
    return std::string(path);
  }
  std::string prefix;
  std::string_view rest;
  std::size_t fixed = 0;  // components that ".." never removes: the server and share
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
    prefix = std::string("\\\\?\\") + path[0] + ":";
    // For "C:\a" the prefix is "\\?\C:" and the rest is "a".
    rest = path.substr(3);
  } else if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
             !is_separator(path[2])) {
    // For "\\server\share\x" the prefix is "\\?\UNC" and the rest "server\share\x"; fixed = 2
    // keeps ".." from removing server or share.
    prefix = "\\\\?\\UNC";
    rest = path.substr(2);
    fixed = 2;
  } else {
    return std::string(path);
  }

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= reads one final, possibly empty, component after the last separator. Empty and "."
  // parts are dropped, which also merges repeated separators: "C:\a\.\b\..\c" leaves a and c,
  // giving "\\?\C:\a\c".
  while (start <= rest.size()) {
    std::size_t end = start;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") {
      // A ".." with nothing left above the drive or share is dropped.
      if (parts.size() > fixed) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = prefix;
  for (auto part : parts) {
    out += '\\';
    out += part;
  }
  // The root of a drive keeps its separator: "\\?\C:" alone names no folder.
  if (parts.empty()) out += '\\';
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  // Copying the bytes into a u8string makes the path constructor read them as UTF-8 on every host.
  std::u8string text(utf8.begin(), utf8.end());
  return std::filesystem::path(text);
}

std::string utf8_of(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

#ifdef _WIN32
std::wstring widen(std::string_view utf8) {
  std::u16string u16 = utf8_to_utf16(utf8);
  return std::wstring(u16.begin(), u16.end());
}

std::string narrow(std::wstring_view wide) {
  return utf16_to_utf8(std::u16string(wide.begin(), wide.end()));
}
#endif

}  // namespace tess::platform
