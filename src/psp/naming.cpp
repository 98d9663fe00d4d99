/*
 * Splits file names, cleans text into file-name parts and derives game titles and ids. game_info
 * reads the title and id from inside an image when the extension allows it, then
 * complete_from_name fills any gap from the file name: the id by pattern, and the title from the
 * stem with its bracketed groups cut out, sanitized.
 */
#include "psp/naming.hpp"

#include <algorithm>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "psp/lz4_block.hpp"

namespace tess::psp::naming {

namespace {

const platform::Regex& gameid_pattern() {
  static const platform::Regex p(detail::GAMEID_IN_NAME);
  return p;
}

// A bracketed group with the white space around it. The class is the system's white-space
// set spelled out: PCRE2's \s leaves out U+001C to U+001F.
const platform::Regex& bracket_group_pattern() {
  // Taking the white space around a group lets the caller put a single space in its place, so
  // "Game [ABCD12345] (EU)" becomes "Game (EU)".
  static const platform::Regex p(
      R"([\t-\r\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
      R"(\x{205F}\x{3000}]*\[[^\]]*\][\t-\r\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A})"
      R"(\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}]*)");
  return p;
}

bool is_illegal(char32_t cp) { return detail::ILLEGAL.find(cp) != std::u32string_view::npos; }

std::string delete_illegal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = platform::decode_utf8_one(text, i);
    if (!is_illegal(cp)) platform::append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string extension(std::string_view name) {
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  std::size_t dot = name.rfind('.');
  // Leading dots are skipped: "..iso" gives first 2 and dot 1, so it has no extension, while
  // "Game.iso." gives ".".
  if (dot == std::string_view::npos || dot < first) return {};
  return std::string(name.substr(dot));
}

std::string stem(std::string_view name) {
  return std::string(name.substr(0, name.size() - extension(name).size()));
}

bool is_game_ext(std::string_view ext) {
  std::string lower = platform::ascii_lower(ext);
  return std::find(std::begin(GAME_EXTS), std::end(GAME_EXTS), lower) != std::end(GAME_EXTS);
}

std::optional<std::string> find_game_id(std::string_view text) {
  // Match offsets index the sanitized copy, so the substring is taken from `valid`, not from
  // `text`.
  std::string valid = platform::sanitize_utf8(text);
  auto m = gameid_pattern().search(valid);
  if (!m) return std::nullopt;
  return valid.substr(m->whole().begin, m->whole().size());
}

std::string sanitize(std::string_view text) {
  // Order matters here: trimming first lets trailing dots that sit before spaces be deleted. For
  // example, "Ridge\tRacer  2. " gives "Ridge Racer 2".
  std::string s = platform::trim(delete_illegal(text));
  while (!s.empty() && s.back() == '.') s.pop_back();
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = platform::decode_utf8_one(s, i);
    if (platform::is_unicode_space(cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      platform::append_utf8(out, cp);
      in_space = false;
    }
  }
  return out.empty() ? "Untitled" : out;
}

std::string suggest_name(const GameInfo& info, std::string_view ext) {
  std::string dot_ext(ext);
  if (dot_ext.empty() || dot_ext.front() != '.') dot_ext.insert(0, ".");
  std::string title = sanitize(info.title && !info.title->empty() ? *info.title : "Untitled");
  // The id is only cleared of illegal characters and trimmed, not collapsed. With title "Lumines",
  // id "ABCD12345" and ext "cso" the result is "Lumines [ABCD12345].cso".
  std::string gid = platform::trim(delete_illegal(info.game_id.value_or("")));
  if (gid.empty()) return title + dot_ext;
  return title + " [" + gid + "]" + dot_ext;
}

GameInfo complete_from_name(GameInfo info, std::string_view name) {
  std::string base = platform::sanitize_utf8(stem(name));
  // Values read from the image win; only a missing or empty field is taken from the name.
  if (!info.game_id || info.game_id->empty()) info.game_id = find_game_id(base);
  if (!info.title || info.title->empty()) {
    std::string rest;
    std::size_t pos = 0;
    // Each pass copies the text before the next group plus one space for the group, then resumes
    // after it.
    while (auto m = bracket_group_pattern().search(base, pos)) {
      rest.append(base, pos, m->whole().begin - pos);
      rest += ' ';
      pos = m->whole().end;
    }
    rest.append(base, pos);
    info.title = sanitize(rest);
  }
  return info;
}

GameInfo game_info(const std::filesystem::path& file) {
  GameInfo info;
  std::string name = file.filename().string();
  // The extension is lower-cased so that ".ISO" and ".Zso" still open the image.
  std::string ext = platform::ascii_lower(extension(name));
  // A ZSO is opened only where the build can decode its LZ4 blocks.
  if (ext == ".iso" || ext == ".cso" || (ext == ".zso" && lz4::supported())) {
    info = iso9660::read_game_info(file);
  }
  return complete_from_name(std::move(info), name);
}

}  // namespace tess::psp::naming
