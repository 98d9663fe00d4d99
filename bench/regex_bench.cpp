// The regular-expression engine, measured side by side in one run: PCRE2 (the system's, through
// platform::Regex: UTF and UCP) against Boost.Regex (header-only in Boost 1.81, Perl syntax),
// on the system's own patterns and subjects like the library's file names and maxcso's
// progress lines. Boost.Regex runs in two forms: over the UTF-8 bytes (char, what it offers
// without ICU) and over code points (wchar_t, the subject decoded first, character classes
// from the C++ locale), the only way it sees letters beyond ASCII without ICU.
//
// It also runs the regex tests' cases through both Boost forms and prints which give another
// answer than PCRE2, and times the naming rules that use the patterns (complete_from_name,
// find_game_id) per file name.
//
// Usage: regex_bench [--names N] [--rounds N]
#include <boost/regex.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "psp/naming.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tess::platform::Regex;

// The patterns as the system writes them (naming, pops, cso).
const std::string SPACE_CLASS =
    R"([\t-\r\x{1C}-\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
    R"(\x{205F}\x{3000}])";
struct Pattern {
  const char* name;
  std::string text;
  bool on_names;  // searched in file names, else in progress lines
};
const std::vector<Pattern> PATTERNS = {
    {"game id in a name", std::string(tess::psp::naming::detail::GAMEID_IN_NAME), true},
    {"bracket group", SPACE_CLASS + R"(*\[[^\]]*\])" + SPACE_CLASS + "*", true},
    {"PS1 id (\\b, any case)", R"(\b[SsPp][CcLl][UuEePp][SsPp][0-9]{5}\b)", true},
    {"maxcso percent", R"(([0-9]{1,3}(?:\.[0-9]+)?))" + SPACE_CLASS + "*%", false},
};

std::vector<std::string> make_names(int n) {
  const char* regions[] = {"Europe", "USA", "Japan", "Deutschland"};
  const char* titles[] = {"Racing Game",
                          "\xC3\x9Cn\xC3\xAF"
                          "code Spiel",
                          "Puzzle Quest", "\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0", "Arena Fighters"};
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    char buf[160];
    if (i % 3 == 0) {
      std::snprintf(buf, sizeof buf, "%s %d (%s) [ULES%05d].iso", titles[i % 5], i, regions[i % 4],
                    i);
    } else if (i % 3 == 1) {
      std::snprintf(buf, sizeof buf, "%s %d (%s) (v1.%02d).cso", titles[i % 5], i, regions[i % 4],
                    i % 100);
    } else {
      std::snprintf(buf, sizeof buf, "SLUS%05d %s %d.cso", i, titles[i % 5], i);
    }
    names.emplace_back(buf);
  }
  return names;
}

std::vector<std::string> make_lines(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "...ames/Racing Game %d (Europe).iso: %3d%%, ratio= 61%%, "
                  "speed=%5.2f MB/s",
                  i, i % 101, 12.5 + i % 7);
    lines.emplace_back(buf);
  }
  return lines;
}

std::wstring decode(const std::string& s) {
  std::wstring out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out += static_cast<wchar_t>(tess::platform::decode_utf8_one(s, i));
  return out;
}

template <class Fn>
double ns_per_subject(const std::vector<std::string>& subjects, int rounds, Fn&& fn) {
  std::size_t found = 0;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& s : subjects) found += fn(s) ? 1 : 0;
  }
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  if (found == 0) std::fprintf(stderr, "  (nothing matched)\n");
  return ns / (static_cast<double>(rounds) * static_cast<double>(subjects.size()));
}

int arg_int(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

// The cases of the regex tests: pattern, subject, start, and the whole match PCRE2 gives.
void compare_answers() {
  struct Case {
    const char* pattern;
    std::string text;
  } cases[] = {
      {R"((\w+)$)", "\xC3\xA9t\xC3\xA9"},
      {R"(\bid\b)", "xid id"},
      {R"(\w+)",
       "ab\xFF"
       "cd"},
      {R"((?<!\w)[A-Z]{4}\d{5}(?!\w))", "\xC3\xA9ULES01234"},
      {R"((?<!\w)[A-Z]{4}\d{5}(?!\w))", "ULES01234\xD9\xA3"},  // an Arabic-Indic digit after
      {R"(\b[SsPp][CcLl][UuEePp][SsPp][0-9]{5}\b)", "\xC3\xA9SLUS01234"},
  };
  std::printf("\nanswers that differ from PCRE2 (regex tests' and the naming rules' cases):\n");
  int differ_char = 0, differ_wide = 0;
  for (const auto& c : cases) {
    auto pcre = Regex(c.pattern).search(c.text);
    std::string want = pcre ? c.text.substr(pcre->whole().begin, pcre->whole().size()) : "-";
    boost::smatch m;
    std::string got_char =
        boost::regex_search(c.text, m, boost::regex(c.pattern, boost::regex::perl)) ? m.str(0)
                                                                                    : "-";
    std::wstring wide = decode(c.text);
    boost::wsmatch wm;
    boost::wregex wre(decode(c.pattern), boost::regex::perl);
    std::string got_wide = "-";
    if (boost::regex_search(wide, wm, wre)) {
      got_wide.clear();
      for (wchar_t ch : wm.str(0)) tess::platform::append_utf8(got_wide, static_cast<char32_t>(ch));
    }
    bool char_ok = got_char == want, wide_ok = got_wide == want;
    differ_char += !char_ok;
    differ_wide += !wide_ok;
    std::printf("  %-44s in %-16s PCRE2 %-14s char %-14s %s  wchar_t %-14s %s\n", c.pattern,
                c.text.c_str(), want.c_str(), got_char.c_str(), char_ok ? "same" : "DIFF",
                got_wide.c_str(), wide_ok ? "same" : "DIFF");
  }
  std::printf("  Boost.Regex char: %d of %zu differ; wchar_t: %d differ\n", differ_char,
              std::size(cases), differ_wide);
}

}  // namespace

int main(int argc, char** argv) {
  // The wide Boost form takes its character classes from the global locale.
  try {
    std::locale::global(std::locale("C.UTF-8"));
  } catch (const std::exception&) {
    std::fprintf(stderr, "no C.UTF-8 locale: the wchar_t form sees ASCII classes only\n");
  }
  const int n = arg_int(argc, argv, "--names", 2000);
  const int rounds = arg_int(argc, argv, "--rounds", 20);
  const auto names = make_names(n);
  const auto lines = make_lines(n);
  std::vector<std::wstring> wide_names, wide_lines;

  std::printf("%d subjects, %d rounds; ns per subject (lower is better)\n", n, rounds);
  std::printf("  %-24s %10s %16s %10s %19s %8s\n", "pattern", "PCRE2", "Boost char", "ratio",
              "Boost wchar_t+dec.", "ratio");
  for (const auto& p : PATTERNS) {
    const auto& subjects = p.on_names ? names : lines;
    Regex pcre(p.text, {.allow_invalid_utf = true});
    // Over bytes, Boost.Regex takes no \x{…} above 0xFF: the pattern does not compile there.
    std::optional<boost::regex> bchar;
    try {
      bchar.emplace(p.text, boost::regex::perl);
    } catch (const boost::regex_error&) {
    }
    boost::wregex bwide(decode(p.text), boost::regex::perl);
    // Interleaved rounds, so both engines see the same load on a shared machine.
    double t_pcre = 0, t_char = 0, t_wide = 0;
    for (int k = 0; k < 3; ++k) {
      t_pcre += ns_per_subject(subjects, rounds,
                               [&](const std::string& s) { return pcre.search(s).has_value(); });
      if (bchar) {
        t_char += ns_per_subject(subjects, rounds, [&](const std::string& s) {
          boost::smatch m;
          return boost::regex_search(s, m, *bchar);
        });
      }
      t_wide += ns_per_subject(subjects, rounds, [&](const std::string& s) {
        std::wstring w = decode(s);
        boost::wsmatch m;
        return boost::regex_search(w, m, bwide);
      });
    }
    if (bchar) {
      std::printf("  %-24s %10.0f %16.0f %9.2fx %19.0f %7.2fx\n", p.name, t_pcre / 3, t_char / 3,
                  t_char / t_pcre, t_wide / 3, t_wide / t_pcre);
    } else {
      std::printf("  %-24s %10.0f %16s %10s %19.0f %7.2fx\n", p.name, t_pcre / 3, "no such pattern",
                  "", t_wide / 3, t_wide / t_pcre);
    }
  }

  // The naming rules as the library scan and organize call them (PCRE2).
  double t_complete = ns_per_subject(names, rounds, [](const std::string& s) {
    return !tess::psp::naming::complete_from_name({}, s).title->empty();
  });
  double t_id = ns_per_subject(names, rounds, [](const std::string& s) {
    return tess::psp::naming::find_game_id(s).has_value();
  });
  std::printf("\nnaming with PCRE2: complete_from_name %.0f ns, find_game_id %.0f ns per name\n",
              t_complete, t_id);
  compare_answers();
  return 0;
}
