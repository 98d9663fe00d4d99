// The file-system operations that are the same on every host, over File, the host's own
// operations (fs_posix.cpp) and std::filesystem.
#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/path_text.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {

// A 10-byte file gives a step of 11. The buffer is sized to 11, the read returns 10, 10 < 11 ends
// the loop, and the string is cut to 10 in one read. Without a size, the buffer starts at 65536
// and then doubles each time it fills, since max(step, used) becomes `used`.
std::string read_file(const fs::path& path) {
  File f = File::open(path);
  // Read straight into the string, sized after the file (plus one byte, to see the end in
  // the same read); a file that grows meanwhile, or has no size, is read on in steps.
  std::size_t step = 65536;
  if (FileStatus st = f.status(); st.kind == FileKind::regular && st.size > 0) {
    step = static_cast<std::size_t>(st.size) + 1;
  }
  std::string data;
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(used + std::max(step, used));
    // A short read is the end of the file.
    std::size_t n = f.read(data.data() + used, data.size() - used);
    used += n;
    if (used < data.size()) break;
  }
  data.resize(used);
  return data;
}

namespace {

// There is one mutex per lexically normal target path, made on first use and never freed.
// table_lock guards only the map, and the mutex is used after it is released. Spellings that
// differ after normalisation, such as a relative and an absolute path, get different mutexes.
std::mutex& lock_for(const fs::path& path) {
  static std::mutex table_lock;
  static std::map<fs::path::string_type, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(table_lock);
  auto& slot = locks[path.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

void write_file_atomic(const fs::path& path, const fs::path& tmp_path, std::string_view data) {
  // The lock is held through the write and the rename, so a second writer cannot truncate the
  // temporary file in between.
  std::lock_guard guard(lock_for(path));
  File f = File::open(tmp_path, {.access = Access::write, .create = Create::truncate});
  try {
    f.write_all(data.data(), data.size());
    // The data reaches storage before the rename, so after a crash the target name never points at
    // a file missing its data.
    f.sync();
    f.close();
    rename_over(tmp_path, path);
  } catch (...) {
    // The handle to the temporary file is given up before the file is removed.
    f = File();
    std::error_code ignored;
    // The removal's own error is dropped, so the first failure is the one rethrown.
    remove_file(tmp_path, ignored);
    throw;
  }
}

void write_file(const fs::path& path, std::string_view data) {
  File f = File::open(path, {.access = Access::write, .create = Create::truncate});
  f.write_all(data.data(), data.size());
  f.close();
}

void make_dirs(const fs::path& path) {
  if (path_has_nul(path)) throw_os_error(ENOENT, utf8_of(path));
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  fs::create_directories(path, ec);
  if (ec) throw_os_error(ec, utf8_of(path));
}

fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // If absolute() fails, `p` is used as it is. If weakly_canonical fails, only a lexical normal
  // form is returned, so links are not resolved then.
  if (ec) abs = p;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return out;
}

// Components are compared whole, so "/a/bc" is not within "/a/b". The empty last component of
// "/a/b/" is skipped, so "/a/b/c" is within it. An empty `outer` contains everything.
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool exists(const fs::path& p, bool follow) {
  // Any failure to read the status, a denied permission included, counts as not existing.
  return try_file_status(p, follow ? Links::follow : Links::no_follow).has_value();
}

bool is_dir(const fs::path& p) {
  auto st = try_file_status(p);
  return st && st->kind == FileKind::folder;
}

bool is_regular_file(const fs::path& p) {
  auto st = try_file_status(p);
  return st && st->kind == FileKind::regular;
}

FileStatus file_status(const fs::path& path, Links links) {
  std::error_code ec;
  FileStatus st = file_status(path, links, ec);
  if (ec) throw_os_error(ec, utf8_of(path));
  return st;
}

std::optional<FileStatus> try_file_status(const fs::path& path, Links links) {
  std::error_code ec;
  FileStatus st = file_status(path, links, ec);
  if (ec) return std::nullopt;
  return st;
}

void make_folder(const fs::path& path) {
  std::error_code ec;
  make_folder(path, ec);
  if (ec) throw_os_error(ec, utf8_of(path));
}

void rename_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  rename_over(from, to, ec);
  if (ec) throw_os_error(ec, utf8_of(to));
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  remove_file(path, ec);
  if (ec) throw_os_error(ec, utf8_of(path));
}

Space file_system_space(const fs::path& path) {
  if (path_has_nul(path)) throw_os_error(ENOENT, utf8_of(path));
  std::error_code ec;
  fs::space_info info = fs::space(path, ec);
  if (ec) throw_os_error(ec, utf8_of(path));
  // `available` is the space this user may fill, which can be less than the free space.
  return {info.capacity, info.available};
}

}  // namespace tess::platform
