// The folder helpers of folders.hpp that reach the host, for macOS and Linux.
#include <fcntl.h>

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
  if (path_has_nul(p)) throw_os_error(ENOENT, p.string());
}

}  // namespace

std::filesystem::path settings_folder() { return home_dir() / ".tessarine"; }

void rename_path(const fs::path& from, const fs::path& to) {
  refuse_nul(from);
  refuse_nul(to);
  // POSIX rename replaces a file or an empty folder at `to`. The error carries the `from` path.
  if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, from.string());
}

bool exchange_paths(const fs::path& a, const fs::path& b) {
  refuse_nul(a);
  refuse_nul(b);
#ifdef __APPLE__
  // RENAME_SWAP and RENAME_EXCHANGE swap two existing names in one step; a missing `b` is an
  // error, not a plain rename.
  int rc = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
  if (rc == 0) return true;
  int err = errno;
  // These codes mean the call or the file system cannot swap, so the caller falls back to two
  // renames. Any other code throws.
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP) return false;
  throw_os_error(err, a.string());
}

}  // namespace tess::platform
