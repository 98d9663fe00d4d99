#include "psp/card_check.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/fs.hpp"

namespace tess::psp::card_check {

namespace fs = std::filesystem;
using platform::throw_os_error;

namespace {

constexpr std::uint64_t MIB = 1ull << 20;
constexpr std::size_t WORDS = SECTOR / 8;  // 64-bit words per sector
// A loss of at least this much, concentrated at the end of the test, is a card that holds
// less than it claims rather than one with scattered faults.
constexpr std::uint64_t LOST_TAIL = MIB / SECTOR;
static_assert(FILE_LIMIT % CHECK_CHUNK == 0, "a chunk never straddles two test files");

// The content of a test. The first two 64-bit words of each sector hold the sector's
// position in the test (in bytes) and the check's seed; the other 62 are a slice of a table
// of pseudo-random words made from the seed, chosen by the sector's index, each XOR-ed with
// a hash of the seed and that index. So every sector of a test differs from every other one,
// any sector can be made or checked alone, and making or checking one costs about what
// copying it does, which keeps up with any medium. Every check draws a new seed, so data
// left from an earlier check never passes for this one's.
constexpr std::uint64_t GOLDEN = 0x9e3779b97f4a7c15ull;
constexpr std::size_t SLICES = 127;  // a prime, so neighbouring sectors take other slices

inline std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

inline std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void store_word(unsigned char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : seed_(seed), table_(SLICES * WORDS) {
    for (std::size_t i = 0; i < table_.size(); ++i) table_[i] = mix(seed + (i + 1) * GOLDEN);
  }

  // Fills `len` bytes (whole sectors) with the test's content from test position `pos` on.
  void fill(unsigned char* buf, std::uint64_t pos, std::size_t len) const {
    for (std::size_t off = 0; off < len; off += SECTOR, pos += SECTOR) {
      unsigned char* s = buf + off;
      const std::uint64_t* slice = slice_of(pos);
      const std::uint64_t key = key_of(pos);
      store_word(s, pos);
      store_word(s + 8, seed_);
      for (std::size_t i = 2; i < WORDS; ++i) store_word(s + 8 * i, slice[i] ^ key);
    }
  }

  // Whether the sector at `s` holds exactly the test's sector at position `pos`.
  bool matches(const unsigned char* s, std::uint64_t pos) const {
    if (load_word(s) != pos || load_word(s + 8) != seed_) return false;
    const std::uint64_t* slice = slice_of(pos);
    const std::uint64_t key = key_of(pos);
    std::uint64_t diff = 0;
    for (std::size_t i = 2; i < WORDS; ++i) diff |= load_word(s + 8 * i) ^ slice[i] ^ key;
    return diff == 0;
  }

 private:
  const std::uint64_t* slice_of(std::uint64_t pos) const {
    return table_.data() + (pos / SECTOR) % SLICES * WORDS;
  }
  std::uint64_t key_of(std::uint64_t pos) const { return mix(seed_ ^ (pos / SECTOR)); }

  std::uint64_t seed_;
  std::vector<std::uint64_t> table_;
};

// What reading back found so far.
struct Tally {
  std::uint64_t ok = 0;  // whole sectors
  std::uint64_t changed = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t first_bad = UINT64_MAX;  // test position

  void bad(std::uint64_t pos, std::uint64_t sectors = 1) {
    if (sectors > 0) first_bad = std::min(first_bad, pos);
  }
};

// Sorts the sectors of one chunk read back from test position `pos` into the tally. `total`
// is the test's planned size: a sector that carries a position inside it, other than its
// own, with this check's seed and content, was overwritten by that sector.
void compare_chunk(const unsigned char* buf, std::uint64_t pos, std::size_t len,
                   const Pattern& pattern, std::uint64_t total, Tally& tally) {
  for (std::size_t off = 0; off < len; off += SECTOR) {
    const unsigned char* s = buf + off;
    const std::uint64_t at = pos + off;
    if (pattern.matches(s, at)) {
      ++tally.ok;
      continue;
    }
    const std::uint64_t claimed = load_word(s);
    if (claimed != at && claimed % SECTOR == 0 && claimed < total && pattern.matches(s, claimed)) {
      ++tally.overwritten;
    } else {
      ++tally.changed;
    }
    tally.bad(at);
  }
}

// One helper thread that runs one task at a time beside the calling thread: making the next
// chunk while this one is written, checking a chunk while the next is read. One thread for
// the whole check rather than one per chunk. A task's exception comes out of wait().
class Overlap {
 public:
  Overlap() : thread_([this] { loop(); }) {}
  Overlap(const Overlap&) = delete;
  Overlap& operator=(const Overlap&) = delete;
  ~Overlap() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Starts `task`; the one before must have been waited for.
  void start(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
      busy_ = true;
    }
    wake_.notify_all();
  }

  // Waits for the task started last, if any, and rethrows what it threw.
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

  // Waits for it without rethrowing: before what the task uses goes away on an error path.
  void settle() noexcept {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !busy_; });
    error_ = nullptr;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || task_; });
      if (!task_) return;
      std::function<void()> task = std::exchange(task_, nullptr);
      lock.unlock();
      std::exception_ptr error;
      try {
        task();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      error_ = error;
      busy_ = false;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::function<void()> task_;
  bool busy_ = false, quit_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the members above exist
};

using platform::File;

// A chunk buffer aligned for reads and writes that bypass the page cache.
platform::IoBuffer new_buffer() { return platform::io_buffer(CHECK_CHUNK); }

// The check's folder and the files created in it, removed when the check ends, however it
// ends. Only names that the check itself created are removed.
class TestFolder {
 public:
  explicit TestFolder(const fs::path& card) : dir_(card / CHECK_DIR) {
    std::error_code ec;
    platform::make_folder(dir_, ec);
    if (ec == std::errc::file_exists) {
      throw Error(std::string("The card already holds a folder ") + CHECK_DIR +
                  ": remove it, then check again");
    }
    if (ec) throw_os_error(ec, dir_.string());
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    std::error_code ignored;
    for (const auto& file : files_) platform::remove_file(file, ignored);
    platform::remove_empty_folder(dir_, ignored);
  }

  // Creates the test file of index `index` for writing, with the page cache bypassed where
  // the host and the file system allow. On failure the file is not open and `ec` says why.
  File create(std::size_t index, std::error_code& ec) {
    char name[32];
    std::snprintf(name, sizeof name, "%05zu.chk", index + 1);
    fs::path path = dir_ / name;
    File f = File::open(path,
                        {.access = platform::Access::write,
                         .create = platform::Create::exclusive,
                         .caching = platform::Caching::direct},
                        ec);
    if (!ec) files_.push_back(path);
    return f;
  }

  const fs::path& file(std::size_t index) const { return files_.at(index); }

 private:
  fs::path dir_;
  std::vector<fs::path> files_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double rate(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
}

// A test file opened for reading from the medium: with the page cache bypassed where the
// host and the file system allow, else after its cached pages were dropped. Open for writing
// too, so that the space of what was checked can be given back (the file is the check's own).
File open_for_reading(const fs::path& path) {
  File f = File::open(
      path, {.access = platform::Access::read_write, .caching = platform::Caching::direct});
  if (!f.direct()) f.drop_cache();
  return f;
}

struct Plan {
  std::uint64_t claimed = 0;  // the card's capacity as its file system reports it
  std::uint64_t free = 0;     // its free space before the check
  std::uint64_t total = 0;    // the bytes to write
};

Plan plan_for(const fs::path& card, Mode mode) {
  const platform::Space space = platform::file_system_space(card);
  Plan p;
  p.claimed = space.capacity;
  p.free = space.available;
  // Whole mebibytes, which suit every medium's block size for reads that bypass the cache.
  p.total = p.free > SPARE ? (p.free - SPARE) / MIB * MIB : 0;
  if (mode == Mode::speed) p.total = std::min(p.total, SPEED_BYTES);
  if (p.total == 0) throw Error("The card has no free space to check");
  return p;
}

std::string verdict_message(const CheckResult& r, const Plan& plan, std::uint64_t written,
                            const std::string& write_error) {
  std::string msg;
  if (r.verdict == "ok") {
    msg = "All " + _size_text(r.bytes_tested) + " written read back whole.";
  } else if (r.verdict == "fake") {
    std::uint64_t holds = plan.claimed - std::min(plan.claimed, plan.free) + r.bytes_ok;
    msg = "This card holds about " + _size_text(holds) + ", not the " + _size_text(plan.claimed) +
          " it claims.";
  } else {
    msg = std::to_string(r.sectors_bad) + " of " + std::to_string(r.bytes_tested / SECTOR) +
          " sectors did not read back as written, the first after " +
          _size_text(r.first_bad.value_or(0)) + ": this card is damaged.";
  }
  if (!write_error.empty()) {
    msg += " Writing failed after " + _size_text(written) + ": " + write_error + ".";
  }
  return msg;
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view name) {
  if (name == "full") return Mode::full;
  if (name == "speed") return Mode::speed;
  return std::nullopt;
}

std::string _size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  char text[32];
  if (b >= 9.95e9) {
    std::snprintf(text, sizeof text, "%.0f GB", b / 1e9);
  } else if (b >= 999.5e6) {
    std::snprintf(text, sizeof text, "%.1f GB", b / 1e9);
  } else if (b >= 999.5e3) {
    std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.0f kB", b / 1e3);
  }
  return text;
}

CheckResult check_card(const fs::path& card, Mode mode, const CheckProgress& progress,
                       std::stop_token stop) {
  if (!platform::is_dir(card)) throw NotFound("Card path not found: " + card.string());
  const Plan plan = plan_for(card, mode);
  const Pattern pattern((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}());
  const auto report = [&](std::uint64_t done, std::uint64_t total, std::string_view phase) {
    if (progress) progress(done, total, phase);
    if (stop.stop_requested()) throw CheckStopped();
  };

  TestFolder folder(card);
  platform::IoBuffer bufs[2] = {new_buffer(), new_buffer()};
  auto chunk_len = [&](std::uint64_t pos, std::uint64_t end) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(CHECK_CHUNK, end - pos));
  };

  // Writing: the helper thread makes the next chunk while this one goes to the medium. Each
  // file goes past the page cache where it can, else is streamed to the medium while it is
  // written and its cached pages are dropped at its end; it is flushed to stable storage.
  Overlap helper;
  std::uint64_t written = 0;
  std::string write_error;
  const auto write_start = std::chrono::steady_clock::now();
  {
    File out;
    std::size_t file_index = 0;
    auto finish_file = [&] {
      std::error_code ec;
      if (!out.is_open()) return ec;
      out.sync(ec);
      if (!ec && !out.direct()) out.drop_cache();
      std::error_code close_ec;
      out.close(close_ec);
      return ec ? ec : close_ec;
    };
    pattern.fill(bufs[0].get(), 0, chunk_len(0, plan.total));
    for (std::uint64_t pos = 0, k = 0; pos < plan.total; pos += CHECK_CHUNK, ++k) {
      unsigned char* buf = bufs[k % 2].get();
      const std::size_t len = chunk_len(pos, plan.total);
      const bool more = pos + len < plan.total;
      if (more) {
        helper.start(
            [&pattern, b = bufs[(k + 1) % 2].get(), next = pos + len,
             next_len = chunk_len(pos + len, plan.total)] { pattern.fill(b, next, next_len); });
      }
      const std::uint64_t in_file = pos % FILE_LIMIT;
      std::error_code err;
      if (in_file == 0) {
        err = finish_file();
        if (!err) {
          out = folder.create(file_index, err);
          if (err && file_index == 0) throw_os_error(err, (card / CHECK_DIR).string());
          ++file_index;
        }
      }
      // A write that the file system refuses to do directly (for a length or a buffer it
      // cannot serve so) goes on through the page cache.
      std::size_t accepted = 0;
      if (!err) accepted = out.write_all(buf, len, err);
      if (more) helper.wait();
      written += accepted;
      if (err) {
        write_error = err.message();
        break;
      }
      if (!out.direct()) {
        // Keep at most two chunks of the file waiting for the medium.
        out.start_writeback(in_file, len);
        if (in_file >= CHECK_CHUNK) out.wait_writeback(in_file - CHECK_CHUNK, CHECK_CHUNK);
      }
      report(written, plan.total, "Writing");
    }
    if (std::error_code err = finish_file(); err && write_error.empty()) {
      write_error = err.message();
    }
  }
  const double write_seconds = seconds_since(write_start);
  // A sector that was not written whole was not written.
  const std::uint64_t readable = written / SECTOR * SECTOR;

  // Reading: the helper thread checks one chunk while the next comes from the medium, then
  // gives the chunk's space back to the file system where it can, so that removing the
  // files at the end has little left to do.
  Tally tally;
  const auto read_start = std::chrono::steady_clock::now();
  {
    File in;
    bool pending = false;
    bool release = true;  // until the file system says it cannot
    // Left last, first: a stop or failure while a chunk is being checked waits for it.
    struct Settle {
      Overlap& helper;
      ~Settle() { helper.settle(); }
    } settle{helper};
    std::uint64_t done = 0;
    for (std::uint64_t pos = 0, k = 0; pos < readable; pos += CHECK_CHUNK, ++k) {
      unsigned char* buf = bufs[k % 2].get();
      const std::size_t len = chunk_len(pos, readable);
      const std::uint64_t in_file = pos % FILE_LIMIT;
      const fs::path& path = folder.file(static_cast<std::size_t>(pos / FILE_LIMIT));
      if (in_file == 0) {
        if (pending) helper.wait();  // the task may still use the file being closed
        pending = false;
        in = open_for_reading(path);
      }
      // A read that the file system refuses to do directly (for a length or a buffer it
      // cannot serve so) is done again through the page cache.
      std::error_code read_error;
      std::size_t got = in.read_at(in_file, buf, len, read_error);
      if (pending) helper.wait();
      if (read_error) {
        // The chunk could not be read: its sectors are lost; the next chunk may still be.
        tally.bad(pos, len / SECTOR);
        got = 0;
      }
      const std::size_t whole = got / SECTOR * SECTOR;
      tally.bad(pos + whole, (len - whole) / SECTOR);  // short file: the rest is missing
      helper.start([&, buf, pos, whole, in_file, file = &in] {
        compare_chunk(buf, pos, whole, pattern, plan.total, tally);
        if (release && whole > 0) {
          std::error_code ec;
          file->release_range(in_file, whole, ec);
          release = !ec;
        }
      });
      pending = true;
      done += len;
      if (done == readable) {
        helper.wait();
        pending = false;
      }
      report(done, readable, "Reading");
    }
    if (pending) helper.wait();
  }
  const double read_seconds = seconds_since(read_start);

  CheckResult r;
  r.bytes_tested = plan.total;
  r.bytes_ok = tally.ok * SECTOR;
  const std::uint64_t sectors = plan.total / SECTOR;
  r.sectors_bad = sectors - tally.ok;
  r.sectors_changed = tally.changed;
  r.sectors_overwritten = tally.overwritten;
  tally.bad(readable, (plan.total - readable) / SECTOR);  // never written
  if (r.sectors_bad > 0) r.first_bad = tally.first_bad;
  r.write_speed = rate(written, write_seconds);
  r.read_speed = rate(readable, read_seconds);

  // Most sectors from the first bad one on are bad: the card lost what lay past some place.
  const bool lost_tail =
      r.sectors_bad >= LOST_TAIL && 2 * r.sectors_bad >= sectors - tally.first_bad / SECTOR;
  if (r.sectors_bad == 0) {
    r.verdict = "ok";
  } else if (r.sectors_overwritten > 0 || readable < plan.total || lost_tail) {
    r.verdict = "fake";
  } else {
    r.verdict = "damaged";
  }
  r.message = verdict_message(r, plan, written, write_error);
  return r;
}

}  // namespace tess::psp::card_check
