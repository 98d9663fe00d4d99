// UTF-16, the form of text in Windows' own interfaces. The program keeps all text, paths
// included, as UTF-8; it turns into UTF-16 only where a call of Windows takes it, and back
// where one gives it. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tess::platform {

// UTF-8 to UTF-16; ill-formed UTF-8 becomes U+FFFD as decode_utf8_one() reads it.
std::u16string utf8_to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view utf16);

// The form of an absolute Windows path that lifts the limit of 260 characters: "\\?\C:\…"
// for a drive path, "\\?\UNC\server\share\…" for a network path. Such a path reaches the
// file system as it is written, so "/" becomes "\", repeated separators become one, and "."
// and ".." components are resolved here (never above the drive or share). A path that is
// not absolute, or that has the prefix already, is returned as it is.
std::string windows_long_path(std::string_view path);

// A path from UTF-8 text and back. On Windows std::filesystem::path holds UTF-16 and its
// narrow constructor and string() take the narrow text in the system's code page, not UTF-8;
// these two convert as UTF-8 on every host.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& path);

#ifdef _WIN32
// The same for wchar_t, which is a UTF-16 unit on Windows.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif

}  // namespace tess::platform
