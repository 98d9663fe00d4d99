// Failures of the system: exceptions that carry a human-readable message.
//
// Two kinds matter to callers: NotFound, for a missing card, folder, file or card image
// and for any file-system operation that failed because a path does not exist; and
// Error, for everything else. Routes and job runners map them to answers and records.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tess {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NotFound : public Error {
 public:
  using Error::Error;
};

namespace platform {

// The platform's description of an OS error, followed by the path it concerns when one
// is given: "No such file or directory: '/Volumes/CARD'".
std::string os_message(int err, std::string_view path = {});

// Throws NotFound for ENOENT (and ENOTDIR, a path through a file), otherwise Error.
[[noreturn]] void throw_os_error(int err, std::string_view path = {});

// The same for an error reported as a std::error_code (by the platform's own calls, which
// report errors of the host in that form on every system, or by std::filesystem): NotFound
// when the code means a missing path, Error otherwise.
std::string os_message(const std::error_code& ec, std::string_view path = {});
[[noreturn]] void throw_os_error(const std::error_code& ec, std::string_view path = {});
// Whether the code means that a path (or a folder on the way to it) does not exist.
bool is_not_found(const std::error_code& ec);

// Whether the code is that of a medium that is gone: a card pulled from its reader, a reader
// unplugged, a file system whose server went away.
bool is_medium_gone(const std::error_code& ec);

// Rethrows a std::filesystem::filesystem_error (or any std::system_error) as one of ours.
[[noreturn]] void rethrow_as_tess(const std::system_error& e);

#ifdef _WIN32
// Windows' description of one of its error codes (GetLastError()), in the user's language,
// followed by the path as os_message() gives it: "The system cannot find the path specified:
// 'D:\\Games'".
std::string windows_message(unsigned long code, std::string_view path = {});

// Whether a Windows error code means that a path does not exist: no such file, folder,
// drive, network server or share, a file where a folder was expected, or a drive without
// its medium (a card reader with no card in it).
bool is_missing_path_error(unsigned long code);

// Throws NotFound for the codes of is_missing_path_error(), otherwise Error.
[[noreturn]] void throw_windows_error(unsigned long code, std::string_view path = {});
#endif

}  // namespace platform
}  // namespace tess
