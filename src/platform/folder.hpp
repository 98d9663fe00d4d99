// An open folder whose entries are listed and looked at by name relative to it, which spares
// the host a walk along the whole path for every entry of a large folder.
//
// A Folder owns the host's handle of the folder and closes it when it goes out of scope; it is
// moved, never copied. names() belongs to one thread at a time; status() may be called from
// several threads at once. One implementation file per host sits beside this header
// (folder_posix.cpp, folder_windows.cpp).
//
// Errors: the members without a std::error_code parameter throw NotFound when the folder (or
// an entry) does not exist and Error otherwise, with the platform's description and the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.hpp"

namespace tess::platform {

class Folder {
 public:
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // Opens the folder `path` (following a link to it).
  static Folder open(const std::filesystem::path& path);
  // The same without throwing: a Folder that is not open, and `ec` set.
  static Folder open(const std::filesystem::path& path, std::error_code& ec);

  bool is_open() const { return handle_ != nullptr; }
  const std::filesystem::path& path() const { return path_; }

  // The names of the folder's entries in the order the host gives them, without "." and
  // "..". Lists from the start at every call.
  std::vector<std::string> names();

  // The status of the entry `name` (one component).
  FileStatus status(const std::string& name, Links links) const;
  FileStatus status(const std::string& name, Links links, std::error_code& ec) const;

 private:
  void* handle_ = nullptr;  // the host's listing handle (a DIR* on POSIX hosts)
  std::filesystem::path path_;
};

}  // namespace tess::platform
