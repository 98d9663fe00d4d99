#include "psp/transfer.hpp"

#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/digest.hpp"
#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/utf16.hpp"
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

using platform::File;

using Buffer = std::unique_ptr<unsigned char[]>;

Buffer new_chunk() { return Buffer(new unsigned char[CHUNK]); }

std::string hex_digest(File& file, const std::stop_token& stop = {}) {
  platform::Digest digest(platform::DigestKind::sha256);
  Buffer buf = new_chunk();
  for (;;) {
    platform::throw_if_stopped(stop);
    // Every read but the last fills the chunk.
    std::size_t n = file.read(buf.get(), CHUNK);
    if (n == 0) break;
    digest.update(buf.get(), n);
  }
  return digest.finish();
}

// The digest of a file, or nothing when it cannot be read. `from_medium` reads the file
// from the storage device rather than from the page cache, so that a digest of the copy
// vouches for what the card holds.
std::optional<std::string> try_digest(const fs::path& path, bool from_medium,
                                      const std::stop_token& stop) noexcept {
  try {
    File f = File::open(path);
    if (from_medium) f.drop_cache();
    return hex_digest(f, stop);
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

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  platform::remove_file(path, ignored);
}

// A copy whose bytes sit in its temporary file, not yet on stable storage or renamed.
struct PendingCopy {
  writers::Claim claim;  // the target, held until the copy is in place or given up
  fs::path tmp;
  fs::path dst;
  platform::FileStatus st;        // the source's status when its copy began
  File out;                       // the temporary file while it is open
  std::uint64_t dev = 0;          // the temporary file's file system
  std::uint32_t permissions = 0;  // the temporary file's permission bits as created
  bool attributes_set = false;    // times and mode are already on the temporary file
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
    File in = File::open(src);
    p.st = in.status();
    if (platform::path_has_nul(dst)) throw_os_error(ENOENT, platform::utf8_of(dst));
    p.claim = writers::claim(dst);
    p.dst = dst;
    p.tmp = temp_path(dst);
    p.out = create_temp(p.tmp, before_reuse);
    try {
      const platform::FileStatus tmp_st = p.out.status();
      p.dev = tmp_st.device;
      p.permissions = tmp_st.permissions;
      const std::uint64_t size = p.st.size;
      std::uint64_t done = 0;
      for (;;) {
        platform::throw_if_stopped(stop);
        std::size_t n = copy_chunk(in, p.out);
        if (n == 0) break;
        if (n == CHUNK) {
          // Keep at most two chunks of a large file waiting for the medium.
          p.out.start_writeback(done, n);
          if (done >= CHUNK) p.out.wait_writeback(done - CHUNK, CHUNK);
        }
        done += n;
        if (progress_cb) progress_cb(done, size, base_done + done, grand_total);
        if (n < CHUNK) break;  // only the last chunk is short: no need to ask again
      }
      // A stop that came with the last chunk still finds the copy short of its target.
      platform::throw_if_stopped(stop);
    } catch (...) {
      p.out = File();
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
  static File create_temp(const fs::path& tmp, const std::function<void()>& before_reuse) {
    constexpr platform::OpenOptions NEW_FILE{.access = platform::Access::write,
                                             .create = platform::Create::exclusive};
    std::error_code ec;
    File f = File::open(tmp, NEW_FILE, ec);
    if (ec == std::errc::no_such_file_or_directory && tmp.has_parent_path()) {
      platform::make_dirs(tmp.parent_path());
      f = File::open(tmp, NEW_FILE, ec);
    }
    if (ec == std::errc::file_exists) {
      if (before_reuse) before_reuse();
      remove_quietly(tmp);
      f = File::open(tmp, NEW_FILE, ec);
    }
    if (ec) throw_os_error(ec, tmp.string());
    return f;
  }

  // Copies one chunk (less only at the end of the source) and returns its size. The host
  // copies it where it can, which saves a pass through memory; otherwise, or for the rest of
  // a chunk that the host stopped copying, it goes through the buffer.
  std::size_t copy_chunk(File& in, File& out) {
    std::size_t filled = 0;
    while (kernel_copy_ && filled < CHUNK) {
      std::optional<std::size_t> n = platform::copy_in_kernel(in, out, CHUNK - filled);
      if (!n) {
        kernel_copy_ = false;
        break;
      }
      if (*n == 0) return filled;
      filled += *n;
    }
    if (filled == CHUNK) return filled;
    if (!buf_) buf_ = new_chunk();
    std::size_t n = in.read(buf_.get(), CHUNK - filled);
    out.write_all(buf_.get(), n);
    return filled + n;
  }

  bool kernel_copy_ = true;
  Buffer buf_;  // only when the kernel cannot copy
};

// Closes the flushed temporary file and renames it over the target, then copies the source's
// times, permission bits and flags (those that are not on the file yet). On failure the
// temporary file is gone.
void install(PendingCopy& p) {
  std::error_code ec;
  p.out.close(ec);
  if (ec) {
    remove_quietly(p.tmp);
    throw_os_error(ec, p.tmp.string());
  }
  platform::rename_over(p.tmp, p.dst, ec);
  if (ec) {
    remove_quietly(p.tmp);
    throw_os_error(ec, p.dst.string());
  }
  if (p.attributes_set) {
    platform::copy_flags(p.st, p.dst);
  } else {
    platform::copy_attributes(p.st, p.dst);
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
    // Nothing writes the file any more, so its times can be set now, through the handle.
    // Failures are ignored, as they are for a copy installed alone.
    std::error_code ec;
    p.out.set_times(p.st.accessed, p.st.modified, ec);
    if (p.permissions != p.st.permissions) p.out.set_permissions(p.st.permissions, ec);
    p.attributes_set = true;
    bool have_device = false;
    for (const auto& [dev, index] : sync_files_) have_device = have_device || dev == p.dev;
    if (have_device) {
      p.out.flush_for_group(ec);
      if (!ec) p.out.close(ec);
      if (ec) {
        p.out = File();
        remove_quietly(p.tmp);
        throw_os_error(ec, p.tmp.string());
      }
    } else {
      sync_files_.emplace_back(p.dev, pending_.size());
    }
    bytes_ += p.st.size;
    pending_.push_back(std::move(p));
  }

  bool full() const { return pending_.size() >= GROUP_FILES || bytes_ >= GROUP_BYTES; }

  // Flushes every waiting copy to stable storage and installs them in order. When the group
  // flush fails, each file is flushed alone to find the first that fails; that one and the
  // copies after it are dropped with their temporary files.
  void commit() {
    bool group_failed = false;
    for (const auto& [dev, index] : sync_files_) {
      std::error_code ec;
      pending_[index].out.sync_file_system(ec);
      group_failed = group_failed || ec;
    }
    sync_files_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      PendingCopy& p = pending_[i];
      if (group_failed) {
        std::error_code ec;
        if (!p.out.is_open()) p.out = File::open(p.tmp, {}, ec);
        if (!ec) p.out.sync(ec);
        if (ec) {
          discard(i);
          throw_os_error(ec, p.tmp.string());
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
      pending_[i].out = File();
      remove_quietly(pending_[i].tmp);
    }
    pending_.clear();
    sync_files_.clear();
    bytes_ = 0;
  }

  std::vector<PendingCopy> pending_;
  // The file system and the index in pending_ of each copy kept open for the group's flush.
  std::vector<std::pair<std::uint64_t, std::size_t>> sync_files_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

CopyResult copy_file(const fs::path& src, const fs::path& dst, const CopyProgress& progress_cb,
                     bool verify, std::uint64_t base_done, std::uint64_t grand_total,
                     std::stop_token stop, const std::function<void()>& verifying) {
  PendingCopy p = TempWriter().write(src, dst, progress_cb, base_done, grand_total, stop);
  CopyResult result{src.string(), dst.string(), p.st.size, std::nullopt};
  try {
    p.out.sync();
    if (verify) {
      p.out.close();
      if (verifying) verifying();
      if (!same_content(src, p.tmp, stop)) {
        platform::throw_if_stopped(stop);
        throw Error("Verification failed for " + src.filename().string());
      }
      result.verified = true;
    }
  } catch (...) {
    p.out = File();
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
      size = p.st.size;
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

std::string sha256(const fs::path& path) {
  File f = File::open(path);
  return hex_digest(f);
}

}  // namespace tess::psp::transfer

namespace tess::psp::transfer {

void move_file(const fs::path& src, const fs::path& dst, std::stop_token stop) {
  for (const fs::path* p : {&src, &dst}) {
    if (platform::path_has_nul(*p)) platform::throw_os_error(ENOENT, platform::utf8_of(*p));
  }
  std::error_code ec;
  platform::rename_over(src, dst, ec);
  if (!ec) return;
  // Another volume (or any other reason the rename cannot be done): copy, then delete.
  // copy_file removes its own temporary file when it fails; the one it finds held by another
  // job is not ours to remove.
  copy_file(src, dst, nullptr, false, 0, 0, std::move(stop));
  // copy_file flushed the data before its rename; the rename must reach the disk as well
  // before the only other copy of the file goes away.
  platform::sync_folder(dst.has_parent_path() ? dst.parent_path() : fs::path("."));
  platform::remove_file(src);
}

}  // namespace tess::psp::transfer
