/*
 * Cuts a command text into words in one left-to-right scan that carries the word being built and a
 * flag for whether one has begun, and separately fills "{name}" placeholders inside one word
 * already cut, by looking each name up in a map. Since filling works on single words, a
 * substituted value is never split again. Malformed text in either step throws Error.
 */
#include "platform/words.hpp"

#include "platform/errors.hpp"

namespace tess::platform {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word exists once any part of it was seen, even an empty pair of quotes.
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_separator(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string is valid but unspecified, so clearing it makes sure the next word
      // starts empty.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    // Set before any quote is handled, so `a '' b` yields three words, the middle one empty.
    in_word = true;
    if (c == '\\') {
      if (i + 1 == text.size()) throw Error("backslash at the end of the text");
      word += text[i + 1];
      i += 2;
    } else if (c == '\'') {
      std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) throw Error("unclosed single quote");
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i == text.size()) throw Error("unclosed double quote");
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        // Only '"' and '\' are escaped here: inside double quotes, `\n` keeps both the backslash
        // and the n.
        if (d == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          word += text[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string fill_placeholders(std::string_view word,
                              const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    char c = word[i];
    if (c == '}') {
      // "}}" gives one brace. A lone '}' anywhere throws, even after a placeholder.
      if (i + 1 < word.size() && word[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      throw Error("unmatched '}' in \"" + std::string(word) + "\"");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < word.size() && word[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // The name runs to the first '}', so "{a{b}" looks up the name "a{b".
    std::size_t close = word.find('}', i + 1);
    if (close == std::string_view::npos) {
      throw Error("unmatched '{' in \"" + std::string(word) + "\"");
    }
    std::string_view name = word.substr(i + 1, close - i - 1);
    if (name.empty()) throw Error("empty placeholder {} in \"" + std::string(word) + "\"");
    // The map's std::less<> comparator lets find take the string_view without building a
    // std::string.
    auto it = values.find(name);
    if (it == values.end()) throw Error("unknown placeholder {" + std::string(name) + "}");
    out += it->second;
    i = close + 1;
  }
  return out;
}

}  // namespace tess::platform
