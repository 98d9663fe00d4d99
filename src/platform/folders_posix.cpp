#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/errors.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace tess::platform {

namespace fs = std::filesystem;

namespace {

void refuse_nul(const fs::path& p) {
  if (has_nul(p.native())) throw_os_error(ENOENT, p.string());
}

double seconds_of(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double mtime_of(const struct stat& st) {
#ifdef __APPLE__
  return seconds_of(st.st_mtimespec);
#else
  return seconds_of(st.st_mtim);
#endif
}

// An open folder stream, closed on every path.
class Folder {
 public:
  explicit Folder(const fs::path& dir) : dir_(::opendir(dir.c_str())) {
    if (!dir_) throw_os_error(errno, dir.string());
  }
  ~Folder() { ::closedir(dir_); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The next name, or nothing at the end. "." and ".." are passed over.
  std::optional<std::string> next(const fs::path& dir) {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (!e) {
        if (errno != 0) throw_os_error(errno, dir.string());
        return std::nullopt;
      }
      std::string name = e->d_name;
      if (name != "." && name != "..") return name;
    }
  }

 private:
  DIR* dir_;
};

void walk(const fs::path& dir, const std::string& prefix, std::vector<TreeFile>& out) {
  Folder folder(dir);
  while (auto name = folder.next(dir)) {
    const fs::path p = dir / *name;
    struct stat lst;
    if (::lstat(p.c_str(), &lst) != 0) throw_os_error(errno, p.string());
    if (S_ISDIR(lst.st_mode)) {
      walk(p, prefix + *name + "/", out);
      continue;
    }
    struct stat st;
    // A link is taken as the file it points to; a broken link, or one to a folder, is passed
    // over.
    if (S_ISLNK(lst.st_mode) && ::stat(p.c_str(), &st) != 0) continue;
    if (!S_ISLNK(lst.st_mode)) st = lst;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({prefix + *name, static_cast<std::uint64_t>(st.st_size), mtime_of(st)});
  }
}

}  // namespace

std::filesystem::path settings_folder() { return home_dir() / ".tessarine"; }

std::vector<FolderEntry> list_folder(const fs::path& dir) {
  refuse_nul(dir);
  std::vector<FolderEntry> out;
  Folder folder(dir);
  while (auto name = folder.next(dir)) {
    struct stat st;
    EntryKind kind = EntryKind::other;
    if (::stat((dir / *name).c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) kind = EntryKind::folder;
      if (S_ISREG(st.st_mode)) kind = EntryKind::file;
    }
    out.push_back({std::move(*name), kind});
  }
  return out;
}

std::vector<TreeFile> tree_files(const fs::path& dir) {
  refuse_nul(dir);
  std::vector<TreeFile> out;
  walk(dir, "", out);
  std::sort(out.begin(), out.end(),
            [](const TreeFile& a, const TreeFile& b) { return a.rel < b.rel; });
  return out;
}

std::optional<double> modified_time(const fs::path& path) {
  struct stat st;
  if (has_nul(path.native()) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return mtime_of(st);
}

std::optional<std::uint64_t> device_of(const fs::path& path) {
  struct stat st;
  if (has_nul(path.native()) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

void rename_path(const fs::path& from, const fs::path& to) {
  refuse_nul(from);
  refuse_nul(to);
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, from.string());
}

bool exchange_paths(const fs::path& a, const fs::path& b) {
  refuse_nul(a);
  refuse_nul(b);
#ifdef __APPLE__
  int rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
  if (rc == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) return false;
  throw_os_error(err, a.string());
}

void remove_tree(const fs::path& path) {
  refuse_nul(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_os_error(errno, path.string());
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    {
      Folder folder(path);
      while (auto name = folder.next(path)) names.push_back(std::move(*name));
    }
    for (const auto& name : names) remove_tree(path / name);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, path.string());
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_os_error(errno, path.string());
}

}  // namespace tess::platform
