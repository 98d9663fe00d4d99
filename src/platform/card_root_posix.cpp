/*
 * The POSIX side of CardFolder: each folder is held by a descriptor opened with O_NOFOLLOW, and
 * everything below it is reached by calls relative to that descriptor (openat, fstatat, mkdirat,
 * unlinkat). The root's device number is carried unchanged to every folder opened below it and
 * compared with each child's, so a mount point is reported or refused. entries() lists through a
 * duplicate descriptor and asks entry() for each name. reach() chains folder() one name at a time,
 * and remove_tree() empties a folder depth first before removing it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/card_root.hpp"
#include "platform/errors.hpp"
#include "platform/posix.hpp"
#include "platform/storage.hpp"

namespace tess::platform {

namespace {

// O_DIRECTORY makes a non-folder fail with ENOTDIR and O_NOFOLLOW makes a link as the last name
// fail with ELOOP; open_root and folder() turn those two codes into their own errors.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Only builds paths for messages and for the File's name; nothing is opened by this path. For
// example, "/card" and "ISO" give "/card/ISO", and "/" and "a" give "/a".
std::string joined(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// A single name: no "/", not "." or "..", not empty, no NUL.
bool plain_name(std::string_view name) {
  // The two-character string_view puts the NUL itself into the set; a plain "/\0" literal would
  // end at the NUL and test for "/" alone.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::file;
  if (S_ISDIR(mode)) return EntryKind::folder;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

CardFolder::CardFolder(int fd, std::uint64_t device, std::string path)
    : fd_(fd), device_(device), path_(std::move(path)) {}

CardFolder::CardFolder(CardFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), device_(other.device_), path_(std::move(other.path_)) {}

CardFolder& CardFolder::operator=(CardFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    path_ = std::move(other.path_);
  }
  return *this;
}

CardFolder::~CardFolder() {
  if (fd_ >= 0) ::close(fd_);
}

CardFolder CardFolder::open_root(const std::string& path) {
  // A NUL inside the path would cut c_str() short and open a different, shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) {
    throw NotFound("Card path not found: " + path);
  }
  int fd = ::open(path.c_str(), FOLDER_FLAGS);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOTDIR || err == ENOENT) throw NotFound("Card path not found: " + path);
    // ELOOP here means the root itself is a link, which is reported as ENOTDIR.
    throw_os_error(err == ELOOP ? ENOTDIR : err, path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw_os_error(err, path);
  }
  return CardFolder(fd, static_cast<std::uint64_t>(st.st_dev), path);
}

std::vector<CardEntry> CardFolder::entries() const {
  std::vector<CardEntry> out;
  // closedir closes the descriptor that fdopendir was given, so the listing works on a duplicate
  // and fd_ stays open.
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw_os_error(errno, path_);
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(dup));
  if (!dir) {
    const int err = errno;
    ::close(dup);
    throw_os_error(err, path_);
  }
  ::rewinddir(dir.get());  // the duplicate shares its position with fd_
  while (const dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Each name is checked again with fstatat without following links; a name that vanished after
    // readdir gives no entry and is left out.
    if (auto entry = this->entry(name)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<CardEntry> CardFolder::entry(std::string_view name) const {
  if (!plain_name(name)) return std::nullopt;
  const std::string n(name);
  struct stat st;
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  CardEntry e{.name = n, .kind = kind_of(st.st_mode)};
  if (e.kind == EntryKind::file) e.size = static_cast<std::uint64_t>(st.st_size);
  // This compares against the root's device, carried down, so any folder on another file system is
  // flagged.
  if (e.kind == EntryKind::folder) e.other_fs = static_cast<std::uint64_t>(st.st_dev) != device_;
  return e;
}

CardFolder CardFolder::folder(std::string_view name) const {
  const std::string path = joined(path_, name);
  if (!plain_name(name)) throw Error("Not a folder of the card: " + path);
  int fd = ::openat(fd_, std::string(name).c_str(), FOLDER_FLAGS);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) throw Error("Not a folder of the card: " + path);
    throw_os_error(err, path);
  }
  struct stat st;
  // The device is checked on the opened folder itself, so a folder that is the root of another
  // mount is refused after it has been opened.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != device_) {
    ::close(fd);
    throw Error("Another file system is mounted on the card at " + path);
  }
  return CardFolder(fd, device_, path);
}

CardFolder CardFolder::reach(std::string_view rel) const {
  // Starting from a duplicate lets `at` be replaced, which closes its old descriptor, without ever
  // closing fd_. For "a/b", folder("a") and then folder("b") are opened. A trailing slash ends the
  // loop, while "a//b" reaches folder(""), which throws.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw_os_error(errno, path_);
  CardFolder at(fd, device_, path_);
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    at = at.folder(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return at;
}

int CardFolder::make_folder(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  return ::mkdirat(fd_, std::string(name).c_str(), 0777) == 0 ? 0 : errno;
}

File CardFolder::open_file(std::string_view name, const OpenOptions& options,
                           std::error_code& ec) const {
  ec.clear();
  if (!plain_name(name)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  const int flags = posix::open_flags(options) | O_NOFOLLOW | O_CLOEXEC;
  int fd;
  do {
    // The call is retried on EINTR; the 0644 mode matters only when the options create the file.
    fd = ::openat(fd_, std::string(name).c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec = posix::last_error();
    return {};
  }
  return File::adopt(fd, joined(path_, name), options.caching);
}

int CardFolder::remove_file(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  return ::unlinkat(fd_, std::string(name).c_str(), 0) == 0 ? 0 : errno;
}

int CardFolder::remove_folder(std::string_view name) const {
  if (!plain_name(name)) return EINVAL;
  return ::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

std::uint64_t CardFolder::remove_tree(std::string_view name) const {
  std::uint64_t freed = 0;
  {
    CardFolder inner = folder(name);
    for (const CardEntry& e : inner.entries()) {
      if (e.kind == EntryKind::folder) {
        if (e.other_fs) {
          throw Error("Another file system is mounted on the card at " +
                      joined(inner.path(), e.name));
        }
        freed += inner.remove_tree(e.name);
      } else if (int err = inner.remove_file(e.name); err != 0 && err != ENOENT) {
        throw_os_error(err, joined(inner.path(), e.name));
      } else if (err == 0) {
        freed += e.size;
      }
    }
  }
  if (int err = remove_folder(name); err != 0) throw_os_error(err, joined(path_, name));
  return freed;
}

std::pair<std::uint64_t, std::uint64_t> CardFolder::space() const {
  struct statvfs st;
  if (::fstatvfs(fd_, &st) != 0) throw_os_error(errno, path_);
  // Both counts are in f_frsize units: for example, 1000 blocks of 4096 bytes give 4096000 bytes.
  // f_bavail leaves out the blocks kept for the privileged user.
  return {static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
          static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

void CardFolder::flush() const {
  if (int err = sync_file_system(fd_); err != 0) throw_os_error(err, path_);
}

}  // namespace tess::platform
