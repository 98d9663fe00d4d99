// The parts of Folder that are the same on every host: the throwing forms of the members.
#include "platform/folder.hpp"

#include "platform/errors.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {

Folder Folder::open(const std::filesystem::path& path) {
  std::error_code ec;
  Folder f = open(path, ec);
  if (ec) throw_os_error(ec, utf8_of(path));
  return f;
}

FileStatus Folder::status(const std::string& name, Links links) const {
  std::error_code ec;
  FileStatus st = status(name, links, ec);
  if (ec) throw_os_error(ec, utf8_of(path_ / name));
  return st;
}

}  // namespace tess::platform
