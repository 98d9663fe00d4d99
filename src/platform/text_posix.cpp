// Lower-casing with the C library's Unicode case tables, in a UTF-8 locale.
#include <locale.h>
#include <wctype.h>

#include <clocale>
#include <cwctype>

#include "platform/text.hpp"

namespace tess::platform {

namespace {

locale_t utf8_locale() {
  // Looked up once, on first call; the first name the C library knows wins, and null means no
  // UTF-8 locale exists.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "C.utf8", "UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

std::string to_lower(std::string_view s) {
  locale_t loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = decode_utf8_one(s, i);
    // ASCII is lowered by the plain rule without the locale, so it works even when no UTF-8 locale
    // was found.
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (loc) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      // With no locale, code points above ASCII pass through unchanged.
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace tess::platform
