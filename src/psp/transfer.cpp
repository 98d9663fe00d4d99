#include "psp/transfer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/storage.hpp"
#include "psp/writers.hpp"

namespace tess::psp::transfer {

namespace fs = std::filesystem;
using platform::throw_os_error;

namespace {

// Many copies are flushed in groups: one file-system-wide flush per group costs about what
// one fsync costs, which matters for a firmware tree of thousands of small files. A group
// ends at this many files or bytes, whichever comes first.
constexpr std::size_t GROUP_FILES = 1000;
constexpr std::uint64_t GROUP_BYTES = 256ull * 1024 * 1024;

// An open descriptor, closed on every path.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes and reports the failure that some file systems only give at close.
  int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

FileHandle open_file(const fs::path& path, int flags, mode_t mode = 0) {
  if (platform::has_nul(path.native())) throw_os_error(ENOENT, path.string());
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw_os_error(errno, path.string());
  return FileHandle(fd);
}

using Buffer = std::unique_ptr<unsigned char[]>;

Buffer new_chunk() { return Buffer(new unsigned char[CHUNK]); }

// Reads until the chunk is full or the file ends, so that every chunk but the last is whole.
std::size_t read_chunk(int fd, unsigned char* buf, const fs::path& path) {
  std::size_t filled = 0;
  while (filled < CHUNK) {
    ssize_t n = ::read(fd, buf + filled, CHUNK - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

void write_all(int fd, const unsigned char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path.string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string hex_digest(int fd, const fs::path& path, const std::stop_token& stop = {}) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available");
  }
  Buffer buf = new_chunk();
  for (;;) {
    platform::throw_if_stopped(stop);
    std::size_t n = read_chunk(fd, buf.get(), path);
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), n) != 1) throw Error("SHA-256 failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw Error("SHA-256 failed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 0xf];
  }
  return out;
}

// The digest of a file, or nothing when it cannot be read. `from_medium` reads the file
// from the storage device rather than from the page cache, so that a digest of the copy
// vouches for what the card holds.
std::optional<std::string> try_digest(const fs::path& path, bool from_medium,
                                      const std::stop_token& stop) noexcept {
  try {
    FileHandle f = open_file(path, O_RDONLY);
    if (from_medium) platform::drop_cached_pages(f.get());
    return hex_digest(f.get(), path, stop);
  } catch (...) {
    return std::nullopt;
  }
}

// Reads the source again and the flushed copy from the medium, on two threads: hashing runs
// at about the speed of one core, so the two digests together take about as long as one.
// A stop ends both between chunks; the caller tells it from a mismatch.
bool same_content(const fs::path& src, const fs::path& tmp, const std::stop_token& stop) {
  std::optional<std::string> src_digest;
  std::thread src_reader([&] { src_digest = try_digest(src, false, stop); });
  std::optional<std::string> tmp_digest = try_digest(tmp, true, stop);
  src_reader.join();
  return src_digest && tmp_digest && *src_digest == *tmp_digest;
}

fs::path temp_path(const fs::path& dst) {
  fs::path tmp = dst;
  tmp += ".tstmp";
  return tmp;
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// A copy whose bytes sit in its temporary file, not yet on stable storage or renamed.
struct PendingCopy {
  writers::Claim claim;  // the target, held until the copy is in place or given up
  fs::path tmp;
  fs::path dst;
  struct stat st {};            // the source's status when its copy began
  FileHandle out;               // the temporary file while it is open
  dev_t dev = 0;                // the temporary file's file system
  mode_t mode = 0;              // the temporary file's mode as created
  bool attributes_set = false;  // times and mode are already on the temporary file
};

// Writes sources into temporary files beside their targets, with one buffer for all of them.
class TempWriter {
 public:
  // Opens the source (a missing one fails here, before anything is created), creates the
  // target's folder and writes the source's bytes into the temporary file, calling back after
  // every chunk. Returns with the temporary file open. On failure the temporary file is gone.
  // `before_reuse`, when given, runs before a temporary file that already exists is reused.
  // A stop is seen before the file is opened and before every chunk.
  PendingCopy write(const fs::path& src, const fs::path& dst, const CopyProgress& progress_cb,
                    std::uint64_t base_done, std::uint64_t grand_total, const std::stop_token& stop,
                    const std::function<void()>& before_reuse = nullptr) {
    platform::throw_if_stopped(stop);
    PendingCopy p;
    FileHandle in = open_file(src, O_RDONLY);
    if (::fstat(in.get(), &p.st) != 0) throw_os_error(errno, src.string());
    if (platform::has_nul(dst.native())) throw_os_error(ENOENT, dst.string());
    p.claim = writers::claim(dst);
    p.dst = dst;
    p.tmp = temp_path(dst);
    p.out = create_temp(p.tmp, before_reuse);
    try {
      struct stat tmp_st;
      if (::fstat(p.out.get(), &tmp_st) != 0) throw_os_error(errno, p.tmp.string());
      p.dev = tmp_st.st_dev;
      p.mode = tmp_st.st_mode;
      const auto size = static_cast<std::uint64_t>(p.st.st_size);
      std::uint64_t done = 0;
      for (;;) {
        platform::throw_if_stopped(stop);
        std::size_t n = copy_chunk(in.get(), p.out.get(), src, p.tmp);
        if (n == 0) break;
        if (n == CHUNK) {
          // Keep at most two chunks of a large file waiting for the medium.
          platform::start_writeback(p.out.get(), done, n);
          if (done >= CHUNK) platform::wait_writeback(p.out.get(), done - CHUNK, CHUNK);
        }
        done += n;
        if (progress_cb) progress_cb(done, size, base_done + done, grand_total);
        if (n < CHUNK) break;  // only the last chunk is short: no need to ask again
      }
      // A stop that came with the last chunk still finds the copy short of its target.
      platform::throw_if_stopped(stop);
    } catch (...) {
      p.out.reset();
      remove_quietly(p.tmp);
      throw;
    }
    return p;
  }

 private:
  // Creates the temporary file. Its folder is made only when the file cannot be created for
  // want of it, which spares a look-up of the folder for every file of a tree whose folders
  // exist. A temporary file that exists already was left by a run that ended before its
  // copy was in place (no other writer of this process holds the target), or is the same
  // file under another name where case is ignored. It is removed after `before_reuse` and
  // created afresh: never written into, and never truncated on opening, which some file
  // systems refuse.
  static FileHandle create_temp(const fs::path& tmp, const std::function<void()>& before_reuse) {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), FLAGS | O_EXCL, 0666);
    if (fd < 0 && errno == ENOENT && tmp.has_parent_path()) {
      platform::make_dirs(tmp.parent_path());
      fd = ::open(tmp.c_str(), FLAGS | O_EXCL, 0666);
    }
    if (fd < 0 && errno == EEXIST) {
      if (before_reuse) before_reuse();
      remove_quietly(tmp);
      fd = ::open(tmp.c_str(), FLAGS | O_EXCL, 0666);
    }
    if (fd < 0) throw_os_error(errno, tmp.string());
    return FileHandle(fd);
  }

  // Copies one chunk (less only at the end of the source) and returns its size. The kernel
  // copies it where it can, which saves a pass through memory; otherwise it goes through
  // the buffer.
  std::size_t copy_chunk(int in, int out, const fs::path& src, const fs::path& tmp) {
    std::size_t filled = 0;
    while (kernel_copy_ && filled < CHUNK) {
      long long n = platform::kernel_copy(in, out, CHUNK - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (filled > 0 || !platform::kernel_copy_unsupported(errno)) {
          throw_os_error(errno, tmp.string());
        }
        kernel_copy_ = false;
        break;
      }
      if (n == 0) return filled;
      filled += static_cast<std::size_t>(n);
    }
    if (kernel_copy_) return filled;
    if (!buf_) buf_ = new_chunk();
    std::size_t n = read_chunk(in, buf_.get(), src);
    write_all(out, buf_.get(), n, tmp);
    return n;
  }

  bool kernel_copy_ = true;
  Buffer buf_;  // only when the kernel cannot copy
};

// Closes the flushed temporary file and renames it over the target, then copies the source's
// times, permission bits and flags (those that are not on the file yet). On failure the
// temporary file is gone.
void install(PendingCopy& p) {
  if (int err = p.out.close()) {
    remove_quietly(p.tmp);
    throw_os_error(err, p.tmp.string());
  }
  if (::rename(p.tmp.c_str(), p.dst.c_str()) != 0) {
    int err = errno;
    remove_quietly(p.tmp);
    throw_os_error(err, p.dst.string());
  }
  if (p.attributes_set) {
    platform::copy_file_flags(p.st, p.dst);
  } else {
    platform::copy_file_attributes(p.st, p.dst);
  }
}

// The copies that wait for their group's flush, in copy order. The first
// temporary file of the group on each file system stays open for the flush; the others are
// closed once written.
class FlushGroup {
 public:
  FlushGroup() = default;
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;
  ~FlushGroup() { discard(0); }

  // Takes a written copy into the group. On failure its temporary file is gone and the group
  // is as it was.
  void add(PendingCopy p) {
    // Nothing writes the file any more, so its times can be set now, through the descriptor.
    platform::copy_times_and_mode(p.st, p.out.get(), p.mode);
    p.attributes_set = true;
    bool have_device = false;
    for (const auto& [dev, fd] : sync_fds_) have_device = have_device || dev == p.dev;
    if (have_device) {
      int err = platform::flush_for_group(p.out.get());
      if (err == 0) err = p.out.close();
      if (err != 0) {
        p.out.reset();
        remove_quietly(p.tmp);
        throw_os_error(err, p.tmp.string());
      }
    } else {
      sync_fds_.emplace_back(p.dev, p.out.get());
    }
    bytes_ += static_cast<std::uint64_t>(p.st.st_size);
    pending_.push_back(std::move(p));
  }

  bool full() const { return pending_.size() >= GROUP_FILES || bytes_ >= GROUP_BYTES; }

  // Flushes every waiting copy to stable storage and installs them in order. When the group
  // flush fails, each file is flushed alone to find the first that fails; that one and the
  // copies after it are dropped with their temporary files.
  void commit() {
    bool group_failed = false;
    for (const auto& [dev, fd] : sync_fds_) {
      group_failed = group_failed || platform::sync_file_system(fd) != 0;
    }
    sync_fds_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      PendingCopy& p = pending_[i];
      if (group_failed) {
        if (p.out.get() < 0) p.out = FileHandle(::open(p.tmp.c_str(), O_RDONLY | O_CLOEXEC));
        int err = p.out.get() < 0 ? errno : platform::full_fsync(p.out.get());
        if (err != 0) {
          discard(i);
          throw_os_error(err, p.tmp.string());
        }
      }
      try {
        install(p);
      } catch (...) {
        discard(i + 1);
        throw;
      }
    }
    pending_.clear();
    bytes_ = 0;
  }

 private:
  // Drops the waiting copies from `first` on, with their temporary files.
  void discard(std::size_t first) {
    for (std::size_t i = first; i < pending_.size(); ++i) {
      pending_[i].out.reset();
      remove_quietly(pending_[i].tmp);
    }
    pending_.clear();
    sync_fds_.clear();
    bytes_ = 0;
  }

  std::vector<PendingCopy> pending_;
  std::vector<std::pair<dev_t, int>> sync_fds_;  // owned by their entries in pending_
  std::uint64_t bytes_ = 0;
};

}  // namespace

CopyResult copy_file(const fs::path& src, const fs::path& dst, const CopyProgress& progress_cb,
                     bool verify, std::uint64_t base_done, std::uint64_t grand_total,
                     std::stop_token stop, const std::function<void()>& verifying) {
  PendingCopy p = TempWriter().write(src, dst, progress_cb, base_done, grand_total, stop);
  CopyResult result{src.string(), dst.string(), static_cast<std::uint64_t>(p.st.st_size),
                    std::nullopt};
  try {
    if (int err = platform::full_fsync(p.out.get())) throw_os_error(err, p.tmp.string());
    if (verify) {
      if (int err = p.out.close()) throw_os_error(err, p.tmp.string());
      if (verifying) verifying();
      if (!same_content(src, p.tmp, stop)) {
        platform::throw_if_stopped(stop);
        throw Error("Verification failed for " + src.filename().string());
      }
      result.verified = true;
    }
  } catch (...) {
    p.out.reset();
    remove_quietly(p.tmp);
    throw;
  }
  install(p);
  return result;
}

std::uint64_t copy_files(const std::vector<FilePair>& files, const CopyProgress& progress_cb,
                         std::uint64_t grand_total, std::stop_token stop) {
  TempWriter writer;
  FlushGroup group;
  std::uint64_t base = 0;
  std::size_t written = 0;
  for (const auto& f : files) {
    std::uint64_t size = 0;
    try {
      // A temporary file that exists may be that of a waiting copy under another name, as
      // "PSP/x" and "psp/x" are on a card that ignores case: that copy must be in place
      // before the file is reused, or this copy would overwrite it while it waits.
      PendingCopy p = writer.write(f.src, f.dst, progress_cb, base, grand_total, stop,
                                   [&group] { group.commit(); });
      size = static_cast<std::uint64_t>(p.st.st_size);
      group.add(std::move(p));
    } catch (const Cancelled&) {
      // The files written before the stop are whole: they are put in place.
      group.commit();
      throw CopyStopped(written);
    } catch (...) {
      // The files before the failing one stay on the target. Should one of them fail to
      // reach stable storage, that failure is the first and the one reported.
      std::exception_ptr failure = std::current_exception();
      group.commit();
      std::rethrow_exception(failure);
    }
    base += size;
    ++written;
    if (group.full()) group.commit();
  }
  group.commit();
  return base;
}

std::vector<ListedFile> list_files(const fs::path& dir) {
  std::vector<ListedFile> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  try {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      files.push_back({entry.path(), entry.path().lexically_relative(dir).generic_string(),
                       static_cast<std::uint64_t>(entry.file_size())});
    }
  } catch (const std::system_error& e) {
    platform::rethrow_as_tess(e);
  }
  return files;
}

MergeResult merge_tree(const fs::path& src_dir, const fs::path& dst_dir,
                       const CopyProgress& progress_cb, std::stop_token stop) {
  return merge_files(list_files(src_dir), dst_dir, progress_cb, std::move(stop));
}

MergeResult merge_files(std::vector<ListedFile> listed, const fs::path& dst_dir,
                        const CopyProgress& progress_cb, std::stop_token stop) {
  MergeResult result;
  std::vector<FilePair> pairs;
  pairs.reserve(listed.size());
  result.copied.reserve(listed.size());
  for (auto& f : listed) {
    result.bytes += f.size;
    pairs.push_back({std::move(f.path), dst_dir / f.rel});
    result.copied.push_back(std::move(f.rel));
  }
  try {
    copy_files(pairs, progress_cb, result.bytes, stop);
  } catch (const CopyStopped& e) {
    MergeResult done;
    done.copied.assign(result.copied.begin(),
                       result.copied.begin() + static_cast<std::ptrdiff_t>(e.in_place));
    done.count = done.copied.size();
    for (std::size_t i = 0; i < e.in_place; ++i) done.bytes += listed[i].size;
    throw MergeStopped(std::move(done));
  }
  result.count = result.copied.size();
  return result;
}

std::string _sha256(const fs::path& path) {
  FileHandle f = open_file(path, O_RDONLY);
  return hex_digest(f.get(), path);
}

}  // namespace tess::psp::transfer

namespace tess::psp::transfer {

namespace {

// Makes a completed rename or file creation in `dir` durable.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, dir.string());
  int err = platform::full_fsync(fd);
  ::close(fd);
  // Some file systems cannot flush a folder; the file's own flush is then all there is.
  if (err != 0 && err != EINVAL && err != ENOTSUP) throw_os_error(err, dir.string());
}

}  // namespace

void move_file(const fs::path& src, const fs::path& dst, std::stop_token stop) {
  for (const fs::path* p : {&src, &dst}) {
    if (platform::has_nul(p->native())) platform::throw_os_error(ENOENT, p->string());
  }
  if (::rename(src.c_str(), dst.c_str()) == 0) return;
  // Another volume (or any other reason the rename cannot be done): copy, then delete.
  // copy_file removes its own temporary file when it fails; the one it finds held by another
  // job is not ours to remove.
  copy_file(src, dst, nullptr, false, 0, 0, std::move(stop));
  // copy_file flushed the data before its rename; the rename must reach the disk as well
  // before the only other copy of the file goes away.
  sync_dir(dst.has_parent_path() ? dst.parent_path() : fs::path("."));
  if (::unlink(src.c_str()) != 0) throw_os_error(errno, src.string());
}

}  // namespace tess::psp::transfer
