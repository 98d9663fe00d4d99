// Paths as text that comes from outside: whether one can name a file at all, and a short
// form of one for messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tess::platform {

// Whether the text holds a NUL byte. No file name holds one, and the system calls would see
// only the part before it, so such a path names no file.
bool has_nul(std::string_view path);

// How many bytes of a path a message quotes at most.
inline constexpr std::size_t QUOTED_PATH_MAX = 300;

// The path itself when it is short; otherwise its beginning and its end (which holds the
// file name) around "…", at most QUOTED_PATH_MAX bytes in all, cut only between whole UTF-8
// characters.
std::string short_path(std::string_view path);

}  // namespace tess::platform
