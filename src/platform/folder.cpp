// The parts of Folder that are the same on every host: the throwing forms of the members.
#include "platform/folder.hpp"

#include "platform/errors.hpp"

namespace tess::platform {

Folder Folder::open(const std::filesystem::path& path) {
  std::error_code ec;
  Folder f = open(path, ec);
  if (ec) throw_os_error(ec, path.string());
  return f;
}

FileStatus Folder::status(const std::string& name, Links links) const {
  std::error_code ec;
  FileStatus st = status(name, links, ec);
  if (ec) throw_os_error(ec, (path_ / name).string());
  return st;
}

}  // namespace tess::platform
