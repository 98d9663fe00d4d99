// Regular expressions over UTF-8 text: a thin owner of one compiled PCRE2 pattern.
//
// Patterns are compiled with UTF and UCP, so \w, \d, \b and character classes follow Unicode
// rules. A Regex never changes after construction: one instance may be shared by any number
// of threads that search at once (each search uses its own match data).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::platform {

struct RegexOptions {
  // Lets the subject hold ill-formed UTF-8, which then never takes part in a match. Without
  // it the subject must be well-formed UTF-8; ill-formed text simply finds no match.
  bool allow_invalid_utf = false;
};

// Byte offsets [begin, end) into the searched text; both npos for a group that did not take
// part in the match.
struct RegexSpan {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;

  bool matched() const { return begin != std::string_view::npos; }
  std::size_t size() const { return end - begin; }
};

struct RegexMatch {
  // Group 0 is the whole match, then one entry per capturing group of the pattern.
  std::vector<RegexSpan> groups;

  const RegexSpan& whole() const { return groups[0]; }
};

class Regex {
 public:
  // Throws tess::Error with PCRE2's message when `pattern` does not compile; the patterns are
  // constants of the program, so that is a programming error.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match in `text` that starts at or after byte offset `start`. Look-behind and \b
  // still see the text before `start`. Any failure to match (including an offset past the
  // end or inside a UTF-8 sequence) is nullopt.
  std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0) const;

 private:
  struct Code;
  std::unique_ptr<const Code> code_;
};

}  // namespace tess::platform
