// Folder on POSIX hosts: a directory stream, with the status of entries read relative to its
// descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/errors.hpp"
#include "platform/folder.hpp"
#include "platform/path_text.hpp"
#include "platform/posix.hpp"

namespace tess::platform {

using posix::errno_code;
using posix::last_error;

namespace {

// The handle is a DIR* in this file, so each member casts it back through this one function.
DIR* dir_of(void* handle) { return static_cast<DIR*>(handle); }

}  // namespace

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this check, a self-move would close the stream and then keep its dangling pointer.
  if (this != &other) {
    // The stream this Folder held is closed before the other's is taken, so it is not leaked.
    if (handle_) ::closedir(dir_of(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_) ::closedir(dir_of(handle_));
}

Folder Folder::open(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // A NUL would end the C string early and open a different, shorter path, so the name is refused
  // as ENOENT instead.
  if (has_nul(path.native())) {
    ec = errno_code(ENOENT);
    return {};
  }
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    ec = last_error();
    return {};
  }
  Folder f;
  f.handle_ = dir;
  f.path_ = path;
  return f;
}

std::vector<std::string> Folder::names() {
  DIR* dir = dir_of(handle_);
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first and only a
    // value set by readdir means failure.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) throw_os_error(last_error(), path_.string());
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  return names;
}

FileStatus Folder::status(const std::string& name, Links links, std::error_code& ec) const {
  ec.clear();
  if (has_nul(name)) {
    ec = errno_code(ENOENT);
    return {};
  }
  struct stat st;
  // The entry is looked up relative to the open stream's descriptor, not by a walk of the full
  // path; AT_SYMLINK_NOFOLLOW gives a link's own status.
  if (::fstatat(::dirfd(dir_of(handle_)), name.c_str(), &st,
                links == Links::follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    ec = last_error();
    return {};
  }
  return posix::to_status(st);
}

}  // namespace tess::platform
