#include "platform/errors.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/path_text.hpp"

namespace tess::platform {

std::string os_message(int err, std::string_view path) {
  std::string msg = std::strerror(err);
  if (!path.empty()) {
    msg += ": '";
    msg += short_path(path);
    msg += "'";
  }
  return msg;
}

void throw_os_error(int err, std::string_view path) {
  if (err == ENOENT || err == ENOTDIR) throw NotFound(os_message(err, path));
  throw Error(os_message(err, path));
}

void rethrow_as_tess(const std::system_error& e) {
  std::string path;
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    path = fe->path1().string();
  }
#ifdef _WIN32
  // There the system category holds Windows' own error codes, not errno values.
  if (e.code().category() == std::system_category()) {
    throw_windows_error(static_cast<unsigned long>(e.code().value()), path);
  }
#endif
  if (e.code().category() == std::generic_category() ||
      e.code().category() == std::system_category()) {
    throw_os_error(e.code().value(), path);
  }
  throw Error(e.what());
}

}  // namespace tess::platform
