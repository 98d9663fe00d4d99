// Paths as text that comes from outside: whether one can name a file at all, and a short
// form of one for messages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tess::platform {

// Whether the text holds a NUL byte. No file name holds one, and the system calls would see
// only the part before it, so such a path names no file.
bool has_nul(std::string_view path);
// The same for a path in the host's own form (UTF-16 on Windows).
bool path_has_nul(const std::filesystem::path& path);

// How many bytes of a path a message quotes at most.
inline constexpr std::size_t QUOTED_PATH_MAX = 300;

// The path itself when it is short; otherwise its beginning and its end (which holds the
// file name) around "…", at most QUOTED_PATH_MAX bytes in all, cut only between whole UTF-8
// characters.
std::string short_path(std::string_view path);

// A file's name or path as text that names exactly its bytes: well-formed UTF-8 is kept,
// and "%", control characters and every byte that is not part of well-formed UTF-8 become
// "%XX" (two upper-case hex digits). Two different byte strings never give the same text,
// even where their UTF-8 forms for display (with U+FFFD) are alike.
std::string escape_path_bytes(std::string_view bytes);

// The bytes `escape_path_bytes` gave `text` for; none when a "%" is not followed by two hex
// digits or the result holds a NUL.
std::optional<std::string> unescape_path_bytes(std::string_view text);

}  // namespace tess::platform
