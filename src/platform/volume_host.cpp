/*
 * Implements VolumeHost for the running POSIX machine with stat(), lstat(), statvfs() and the
 * directory calls, and passes child processes to run_process(). The class holds no state, and
 * real_volume_host() hands every caller the same static instance.
 */
#include "platform/volume_host.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.hpp"

namespace tess::platform {

namespace {

class RealVolumeHost final : public VolumeHost {
 public:
  bool exists(const std::string& path) const override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  std::vector<std::string> list_dir(const std::string& path) const override {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) throw_os_error(errno, path);
    std::vector<std::string> names;
    for (;;) {
      // errno is cleared before each readdir() because a null return means either the end or an
      // error, told apart only by errno.
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    // errno is saved before closedir() can change it, and the folder is closed before any throw.
    int err = errno;
    ::closedir(dir);
    if (err != 0) throw_os_error(err, path);
    return names;
  }

  bool is_dir(const std::string& path) const override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool is_symlink(const std::string& path) const override {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  std::optional<std::uint64_t> device_id(const std::string& path) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
  }

  std::optional<FsStats> fs_stats(const std::string& path) const override {
    struct statvfs vfs;
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // The counts stay in fragments; multiplying by fragment_size gives bytes.
    return FsStats{.fragment_size = static_cast<std::uint64_t>(vfs.f_frsize),
                   .blocks = static_cast<std::uint64_t>(vfs.f_blocks),
                   .blocks_available = static_cast<std::uint64_t>(vfs.f_bavail)};
  }

  ProcessResult run(const ProcessOptions& options) const override { return run_process(options); }
};

}  // namespace

const VolumeHost& real_volume_host() {
  // Built on first use; a function-local static is initialised once even when threads call this at
  // the same time.
  static const RealVolumeHost host;
  return host;
}

}  // namespace tess::platform
