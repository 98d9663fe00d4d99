#include "psp/transfer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/storage.hpp"

namespace tess::psp::transfer {

namespace fs = std::filesystem;
using platform::throw_os_error;

namespace {

// A merge flushes its files in groups: one file-system-wide flush per group costs about what
// one fsync costs, which matters for a firmware tree of thousands of small files. A group
// ends at this many files or bytes, whichever comes first.
constexpr std::size_t GROUP_FILES = 64;
constexpr std::uint64_t GROUP_BYTES = 64ull * 1024 * 1024;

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

std::string hex_digest(int fd, const fs::path& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 is not available");
  }
  Buffer buf = new_chunk();
  for (;;) {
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
std::optional<std::string> try_digest(const fs::path& path, bool from_medium) noexcept {
  try {
    FileHandle f = open_file(path, O_RDONLY);
    if (from_medium) platform::drop_cached_pages(f.get());
    return hex_digest(f.get(), path);
  } catch (...) {
    return std::nullopt;
  }
}

// Reads the source again and the flushed copy from the medium, on two threads: hashing runs
// at about the speed of one core, so the two digests together take about as long as one.
bool same_content(const fs::path& src, const fs::path& tmp) {
  std::optional<std::string> src_digest;
  std::thread src_reader([&] { src_digest = try_digest(src, false); });
  std::optional<std::string> tmp_digest = try_digest(tmp, true);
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
  fs::path tmp;
  fs::path dst;
  struct stat st {};
  FileHandle out;  // kept open until the flush, which may report a failed write-back
};

// Reads the source's status, creates the target's folder and writes the source's bytes into
// the temporary file, calling back after every chunk. On failure the temporary file is gone.
PendingCopy write_temp(const fs::path& src, const fs::path& dst, const CopyProgress& progress_cb,
                       std::uint64_t base_done, std::uint64_t grand_total) {
  PendingCopy p;
  if (::stat(src.c_str(), &p.st) != 0) throw_os_error(errno, src.string());
  if (dst.has_parent_path()) platform::make_dirs(dst.parent_path());
  p.dst = dst;
  p.tmp = temp_path(dst);
  FileHandle in = open_file(src, O_RDONLY);
  p.out = open_file(p.tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  try {
    const auto size = static_cast<std::uint64_t>(p.st.st_size);
    Buffer buf = new_chunk();
    std::uint64_t done = 0;
    for (;;) {
      std::size_t n = read_chunk(in.get(), buf.get(), src);
      if (n == 0) break;
      write_all(p.out.get(), buf.get(), n, p.tmp);
      done += n;
      if (progress_cb) progress_cb(done, size, base_done + done, grand_total);
    }
  } catch (...) {
    p.out.reset();
    remove_quietly(p.tmp);
    throw;
  }
  return p;
}

// Closes the flushed temporary file and renames it over the target, then copies the source's
// times, permission bits and flags. On failure the temporary file is gone.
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
  platform::copy_file_attributes(p.st, p.dst);
}

// The copies of a merge that wait for their group's flush, in copy order.
class FlushGroup {
 public:
  explicit FlushGroup(std::vector<std::string>& copied) : copied_(copied) {}
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;
  ~FlushGroup() { discard(0); }

  void add(PendingCopy p, std::string rel) {
    bytes_ += static_cast<std::uint64_t>(p.st.st_size);
    pending_.push_back({std::move(p), std::move(rel)});
  }

  bool full() const { return pending_.size() >= GROUP_FILES || bytes_ >= GROUP_BYTES; }

  // Flushes every waiting copy to stable storage and installs them in order. When the group
  // flush fails, each file is flushed alone to find the first that fails; that one and the
  // copies after it are dropped with their temporary files.
  void commit() {
    std::vector<int> fds;
    fds.reserve(pending_.size());
    for (const auto& e : pending_) fds.push_back(e.copy.out.get());
    const bool group_failed = !fds.empty() && platform::sync_files(fds) != 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      PendingCopy& p = pending_[i].copy;
      if (group_failed) {
        if (int err = platform::full_fsync(p.out.get())) {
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
      copied_.push_back(std::move(pending_[i].rel));
    }
    pending_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    PendingCopy copy;
    std::string rel;
  };

  // Drops the waiting copies from `first` on, with their temporary files.
  void discard(std::size_t first) {
    for (std::size_t i = first; i < pending_.size(); ++i) {
      pending_[i].copy.out.reset();
      remove_quietly(pending_[i].copy.tmp);
    }
    pending_.clear();
    bytes_ = 0;
  }

  std::vector<std::string>& copied_;
  std::vector<Entry> pending_;
  std::uint64_t bytes_ = 0;
};

struct ListedFile {
  fs::path path;
  std::string rel;
  std::uint64_t size = 0;
};

// Every regular file below `dir` (links to files included, linked folders not entered) in
// the order the file system lists each folder.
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

}  // namespace

CopyResult copy_file(const fs::path& src, const fs::path& dst, const CopyProgress& progress_cb,
                     bool verify, std::uint64_t base_done, std::uint64_t grand_total) {
  PendingCopy p = write_temp(src, dst, progress_cb, base_done, grand_total);
  CopyResult result{src.string(), dst.string(), static_cast<std::uint64_t>(p.st.st_size),
                    std::nullopt};
  try {
    if (int err = platform::full_fsync(p.out.get())) throw_os_error(err, p.tmp.string());
    if (verify) {
      if (int err = p.out.close()) throw_os_error(err, p.tmp.string());
      if (!same_content(src, p.tmp)) {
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

MergeResult merge_tree(const fs::path& src_dir, const fs::path& dst_dir,
                       const CopyProgress& progress_cb) {
  std::vector<ListedFile> files = list_files(src_dir);
  MergeResult result;
  for (const auto& f : files) result.bytes += f.size;

  FlushGroup group(result.copied);
  std::uint64_t base = 0;
  for (auto& f : files) {
    PendingCopy p;
    try {
      p = write_temp(f.path, dst_dir / f.rel, progress_cb, base, result.bytes);
    } catch (...) {
      // The files before the failing one stay on the target.
      std::exception_ptr failure = std::current_exception();
      group.commit();
      std::rethrow_exception(failure);
    }
    base += static_cast<std::uint64_t>(p.st.st_size);
    group.add(std::move(p), std::move(f.rel));
    if (group.full()) group.commit();
  }
  group.commit();
  result.count = result.copied.size();
  return result;
}

std::string _sha256(const fs::path& path) {
  FileHandle f = open_file(path, O_RDONLY);
  return hex_digest(f.get(), path);
}

}  // namespace tess::psp::transfer
