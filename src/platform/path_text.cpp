#include "platform/path_text.hpp"

namespace tess::platform {

namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string short_path(std::string_view path) {
  if (path.size() <= QUOTED_PATH_MAX) return std::string(path);
  const std::size_t keep = (QUOTED_PATH_MAX - ELLIPSIS.size()) / 2;
  std::size_t head = keep;
  while (head > 0 && continuation_byte(path[head])) --head;
  std::size_t tail = path.size() - keep;
  while (tail < path.size() && continuation_byte(path[tail])) ++tail;
  std::string out(path.substr(0, head));
  out += ELLIPSIS;
  out += path.substr(tail);
  return out;
}

}  // namespace tess::platform
