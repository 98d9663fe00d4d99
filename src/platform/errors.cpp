/*
 * Turns OS failures into tess::NotFound or tess::Error with messages of the form "description:
 * 'path'". Int errno values are wrapped as generic-category codes and passed to the error_code
 * overloads, where is_not_found decides which of the two kinds is thrown.
 */
#include "platform/errors.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/path_text.hpp"

namespace tess::platform {

std::string os_message(int err, std::string_view path) {
  return os_message(std::error_code(err, std::generic_category()), path);
}

void throw_os_error(int err, std::string_view path) {
  throw_os_error(std::error_code(err, std::generic_category()), path);
}

std::string os_message(const std::error_code& ec, std::string_view path) {
  std::string msg = ec.message();
  if (!path.empty()) {
    msg += ": '";
    msg += short_path(path);
    msg += "'";
  }
  return msg;
}

bool is_not_found(const std::error_code& ec) {
  // Comparing with std::errc goes through the code's category, so a code from another category
  // also counts when its default condition is one of these.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool is_medium_gone(const std::error_code& ec) {
  if (ec == std::errc::not_connected || ec == std::errc::no_such_device ||
      ec == std::errc::io_error || ec == std::errc::no_such_device_or_address) {
    return true;
  }
#ifdef ESHUTDOWN
  return ec == std::error_code(ESHUTDOWN, std::generic_category());
#else
  return false;
#endif
}

void throw_os_error(const std::error_code& ec, std::string_view path) {
  if (is_not_found(ec)) throw NotFound(os_message(ec, path));
  throw Error(os_message(ec, path));
}

void rethrow_as_tess(const std::system_error& e) {
  std::string path;
  // Only a filesystem_error carries a path; any other system_error gives a message without one.
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    path = fe->path1().string();
  }
#ifdef _WIN32
  // There the system category holds Windows' own error codes, not errno values.
  if (e.code().category() == std::system_category()) {
    // throw_windows_error never returns, so on Windows the checks below see only generic-category
    // codes.
    throw_windows_error(static_cast<unsigned long>(e.code().value()), path);
  }
#endif
  if (e.code().category() == std::generic_category() ||
      e.code().category() == std::system_category()) {
    throw_os_error(e.code(), path);
  }
  throw Error(e.what());
}

}  // namespace tess::platform
