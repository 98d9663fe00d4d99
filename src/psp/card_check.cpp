#include "psp/card_check.hpp"

#include <algorithm>
#include <cerrno>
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

using Buffer = platform::IoBuffer;

// A chunk buffer aligned for transfers that bypass the host's cache.
Buffer new_buffer() { return platform::io_buffer(CHECK_CHUNK); }

// The name of the test file of index `index`: "00001.chk" for the first.
std::string test_file_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%05zu.chk", index + 1);
  return name;
}

// The check's folder and the files created in it, removed when the check ends, however it
// ends, through descriptors of the card's root and of the folder: so they go from the card
// even when its path no longer leads to it. Only names that the check itself created are
// removed.
class TestFolder {
 public:
  explicit TestFolder(const platform::CardFolder& root) : root_(root), dir_(make(root)) {}
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  ~TestFolder() {
    for (const auto& name : files_) dir_.remove_file(name);
    root_.remove_folder(CHECK_DIR);
  }

  // Creates the test file of index `index` for writing, with the host's cache bypassed where
  // the host and the file system allow (Caching::direct). On failure the file is not open
  // and `ec` says why.
  platform::File create(std::size_t index, std::error_code& ec) {
    const std::string name = test_file_name(index);
    platform::File file = dir_.open_file(name,
                                         {.access = platform::Access::write,
                                          .create = platform::Create::exclusive,
                                          .caching = platform::Caching::direct},
                                         ec);
    if (file.is_open()) files_.push_back(name);
    return file;
  }

  const platform::CardFolder& folder() const { return dir_; }
  const std::string& file(std::size_t index) const { return files_.at(index); }

 private:
  static platform::CardFolder make(const platform::CardFolder& root) {
    int err = root.make_folder(CHECK_DIR);
    if (err == EEXIST && remove_leftover(root)) err = root.make_folder(CHECK_DIR);
    if (err == EEXIST) {
      throw Error(std::string("The card already holds a folder ") + CHECK_DIR +
                  ": remove it, then check again");
    }
    if (err != 0) throw_os_error(err, root.path() + "/" + CHECK_DIR);
    return root.folder(CHECK_DIR);
  }

  const platform::CardFolder& root_;
  platform::CardFolder dir_;
  std::vector<std::string> files_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double rate(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
}

// A test file opened for reading from the medium: with the host's cache bypassed where the
// host and the file system allow (Caching::direct), else after its cached pages were
// dropped. Open for writing too, so that the space of what was checked can be given back
// (the file is the check's own).
class Reader {
 public:
  explicit Reader(const platform::CardFolder& folder) : folder_(folder) {}

  std::error_code open(const std::string& name) {
    std::error_code ec;
    file_ = folder_.open_file(name,
                              {.access = platform::Access::read_write,
                               .create = platform::Create::never,
                               .caching = platform::Caching::direct},
                              ec);
    if (file_.is_open() && !file_.direct()) file_.drop_cache();
    return ec;
  }

  // Reads up to `len` bytes at `offset`; fewer at the end of the file. A read that the file
  // system refuses to do directly (for a length or a buffer it cannot serve so) is done
  // again through the cache.
  std::size_t read(unsigned char* buf, std::size_t len, std::uint64_t offset, std::error_code& ec) {
    if (!file_.is_open()) {
      ec = std::make_error_code(std::errc::bad_file_descriptor);
      return 0;
    }
    return file_.read_at(offset, buf, len, ec);
  }

  void close() { file_ = platform::File(); }
  platform::File& file() { return file_; }

 private:
  const platform::CardFolder& folder_;
  platform::File file_;
};

// Whether the card still answers: its file system tells its space, and the first sector of
// the first test file reads back (whatever it holds now).
bool card_answers(const platform::CardFolder& root, const TestFolder& folder) {
  try {
    root.space();
  } catch (const Error&) {
    return false;
  }
  Reader probe(folder.folder());
  if (probe.open(folder.file(0))) return false;
  Buffer buf = new_buffer();
  std::error_code ec;
  probe.read(buf.get(), platform::IO_ALIGNMENT, 0, ec);
  return !ec;
}

struct Plan {
  std::uint64_t claimed = 0;  // the card's capacity as its file system reports it
  std::uint64_t free = 0;     // its free space before the check
  std::uint64_t total = 0;    // the bytes to write
};

Plan plan_for(const platform::CardFolder& card, Mode mode) {
  Plan p;
  std::tie(p.claimed, p.free) = card.space();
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
    msg = "All " + size_text(r.bytes_tested) + " written read back whole.";
  } else if (r.verdict == "fake") {
    std::uint64_t holds = plan.claimed - std::min(plan.claimed, plan.free) + r.bytes_ok;
    msg = "This card holds about " + size_text(holds) + ", not the " + size_text(plan.claimed) +
          " it claims.";
  } else {
    msg = std::to_string(r.sectors_bad) + " of " + std::to_string(r.bytes_tested / SECTOR) +
          " sectors did not read back as written, the first after " +
          size_text(r.first_bad.value_or(0)) + ": this card is damaged.";
  }
  if (!write_error.empty()) {
    msg += " Writing failed after " + size_text(written) + ": " + write_error + ".";
  }
  return msg;
}

}  // namespace

std::optional<Mode> parse_mode(std::string_view name) {
  if (name == "full") return Mode::full;
  if (name == "speed") return Mode::speed;
  return std::nullopt;
}

bool is_test_file_name(std::string_view name) {
  constexpr std::string_view SUFFIX = ".chk";
  if (name.size() != 5 + SUFFIX.size() || !name.ends_with(SUFFIX)) return false;
  return std::all_of(name.begin(), name.begin() + 5, [](char c) { return c >= '0' && c <= '9'; });
}

bool remove_leftover(const platform::CardFolder& root) {
  std::optional<platform::CardFolder> dir;
  try {
    dir.emplace(root.folder(CHECK_DIR));
  } catch (const Error&) {
    return false;  // not there, a link, or another file system: none of the check's
  }
  for (const platform::CardEntry& e : dir->entries()) {
    if (e.kind != platform::EntryKind::file || !is_test_file_name(e.name)) continue;
    if (int err = dir->remove_file(e.name); err != 0 && err != ENOENT) {
      throw_os_error(err, dir->path() + "/" + e.name);
    }
  }
  return root.remove_folder(CHECK_DIR) == 0;
}

std::string size_text(std::uint64_t bytes) {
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
  std::optional<platform::CardFolder> opened;
  try {
    opened.emplace(platform::CardFolder::open_root(card.string()));
  } catch (const NotFound&) {
    throw NotFound("Card path not found: " + card.string());
  }
  const platform::CardFolder& root = *opened;
  const Plan plan = plan_for(root, mode);
  const Pattern pattern((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}());
  const auto report = [&](std::uint64_t done, std::uint64_t total, std::string_view phase) {
    if (progress) progress(done, total, phase);
    if (stop.stop_requested()) throw CheckStopped();
  };

  TestFolder folder(root);
  Buffer bufs[2] = {new_buffer(), new_buffer()};
  auto chunk_len = [&](std::uint64_t pos, std::uint64_t end) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(CHECK_CHUNK, end - pos));
  };

  // Writing: the helper thread makes the next chunk while this one goes to the medium. Each
  // file goes past the page cache where it can, else is streamed to the medium while it is
  // written and its cached pages are dropped at its end; it is flushed to stable storage.
  Overlap helper;
  std::uint64_t written = 0;
  std::string write_error;
  std::error_code write_failure;
  const auto write_start = std::chrono::steady_clock::now();
  {
    platform::File out;
    std::size_t file_index = 0;
    auto finish_file = [&] {
      std::error_code ec, close_ec;
      if (!out.is_open()) return ec;
      out.sync(ec);
      if (!ec && !out.direct()) out.drop_cache();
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
      std::error_code ec;
      if (in_file == 0) {
        ec = finish_file();
        if (!ec) {
          out = folder.create(file_index, ec);
          if (ec && file_index == 0) throw_os_error(ec, (card / CHECK_DIR).string());
          ++file_index;
        }
      }
      std::size_t accepted = 0;
      if (!ec) accepted = out.write_all(buf, len, ec);
      if (more) helper.wait();
      written += accepted;
      if (ec) {
        write_failure = ec;
        write_error = ec.message();
        break;
      }
      if (!out.direct()) {
        // Keep at most two chunks of the file waiting for the medium.
        out.start_writeback(in_file, len);
        if (in_file >= CHECK_CHUNK) out.wait_writeback(in_file - CHECK_CHUNK, CHECK_CHUNK);
      }
      report(written, plan.total, "Writing");
    }
    if (std::error_code ec = finish_file(); ec && write_error.empty()) {
      write_failure = ec;
      write_error = ec.message();
    }
  }
  const double write_seconds = seconds_since(write_start);
  // A sector that was not written whole was not written.
  const std::uint64_t readable = written / SECTOR * SECTOR;

  // Reading: the helper thread checks one chunk while the next comes from the medium, then
  // gives the chunk's space back to the file system where it can, so that removing the
  // files at the end has little left to do.
  Tally tally;
  // Where the run of reads that failed as on a medium that is gone began, when it lasts
  // up to the place read last.
  std::optional<std::uint64_t> gone_from;
  const auto read_start = std::chrono::steady_clock::now();
  {
    Reader in(folder.folder());
    std::error_code open_error;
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
      if (in_file == 0) {
        if (pending) helper.wait();  // the task may still use the file being closed
        pending = false;
        in.close();
        open_error = in.open(folder.file(static_cast<std::size_t>(pos / FILE_LIMIT)));
      }
      std::error_code read_error = open_error;
      std::size_t got = read_error ? 0 : in.read(buf, len, in_file, read_error);
      if (pending) helper.wait();
      if (read_error) {
        // The chunk could not be read: its sectors are lost; the next chunk may still be.
        tally.bad(pos, len / SECTOR);
        got = 0;
        if (!platform::is_medium_gone(read_error)) {
          gone_from.reset();
        } else if (!gone_from) {
          gone_from = pos;
        }
      } else {
        gone_from.reset();
      }
      const std::size_t whole = got / SECTOR * SECTOR;
      tally.bad(pos + whole, (len - whole) / SECTOR);  // short file: the rest is missing
      helper.start([&, buf, pos, whole, in_file, file = &in.file()] {
        compare_chunk(buf, pos, whole, pattern, plan.total, tally);
        if (release && whole > 0 && file->is_open()) {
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
  // Reads that failed so up to the end, or writes that did, are a card pulled from its
  // reader when the card no longer answers at all; a card whose end alone is unreadable
  // still gets its verdict.
  if ((gone_from || (readable < plan.total && platform::is_medium_gone(write_failure))) &&
      !card_answers(root, folder)) {
    throw CardRemoved();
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
