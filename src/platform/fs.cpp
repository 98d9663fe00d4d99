#include "platform/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/path_text.hpp"

namespace tess::platform {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path.string());
  // Read straight into the string, sized after the file (plus one byte, to see the end in
  // the same read); a file that grows meanwhile, or has no size, is read on in steps.
  struct stat st;
  std::size_t step = 65536;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    step = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string data;
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(used + std::max(step, used));
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_os_error(err, path.string());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

namespace {

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex& lock_for(const fs::path& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(table_lock);
  auto& slot = locks[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

void write_file_atomic(const fs::path& path, const fs::path& tmp_path, std::string_view data) {
  std::lock_guard guard(lock_for(path));
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, tmp_path.string());
  try {
    write_all(fd, data, tmp_path);
    if (int err = full_fsync(fd)) throw_os_error(err, tmp_path.string());
  } catch (...) {
    ::close(fd);
    ::unlink(tmp_path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    throw_os_error(err, tmp_path.string());
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_path.c_str());
    throw_os_error(err, path.string());
  }
}

void write_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error(errno, path.string());
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_os_error(errno, path.string());
}

void make_dirs(const fs::path& path) {
  if (has_nul(path.native())) throw_os_error(ENOENT, path.string());
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw_os_error(ec.value(), path.string());
}

fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return out;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

int full_fsync(int fd) {
#ifdef __APPLE__
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Some file systems (network shares, FAT on some drivers) refuse F_FULLFSYNC.
#endif
  if (::fsync(fd) == 0) return 0;
  return errno;
}

// A path that holds a NUL names nothing: the calls below would look at the part before it.
bool exists(const fs::path& p, bool follow) {
  if (has_nul(p.native())) return false;
  struct stat st;
  return (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

bool is_dir(const fs::path& p) {
  if (has_nul(p.native())) return false;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const fs::path& p) {
  if (has_nul(p.native())) return false;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tess::platform
