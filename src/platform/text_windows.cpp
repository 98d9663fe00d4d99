// Lower-casing with Windows' own case tables, those of the invariant locale, so the result
// does not depend on the user's language.
#include <windows.h>

#include "platform/text.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {

std::string to_lower(std::string_view s) {
  std::wstring wide = widen(s);
  if (wide.empty()) return {};
  // Lower-casing keeps the number of UTF-16 units.
  std::wstring lower(wide.size(), L'\0');
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                        static_cast<int>(wide.size()), lower.data(), static_cast<int>(lower.size()),
                        nullptr, nullptr, 0);
  if (n <= 0) return ascii_lower(sanitize_utf8(s));
  lower.resize(static_cast<std::size_t>(n));
  return narrow(lower);
}

}  // namespace tess::platform
