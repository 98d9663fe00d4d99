/*
 * Tests the card-copy routines: sha256 of a file, copy_file for one file, copy_files for an
 * ordered list, and merge_tree for a whole folder. Each copy is judged from outside: the bytes at
 * the target, the (done, size, overall, total) figures the progress callback reports, and the
 * absence of the dst + ".tstmp" temporary file. On a fault or a stop, a FaultScene checks that the
 * target and source are as they were. Tests that need a small full or read-only file system mount
 * a tmpfs through ScopedTmpfs, which tries only as root, and they skip otherwise.
 */
#include "psp/transfer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "support/test_server.hpp"

namespace tess::psp::transfer {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Bytes that differ from chunk to chunk, so a chunk written twice or out of place shows.
std::string pattern(std::size_t size, unsigned seed = 7) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The i * 131 term repeats every 256 bytes, so (i >> 12) * 17 shifts each 4096-byte block;
    // without it every such block would be identical. With seed 7, byte 0 is 7, byte 1 is 138, and
    // byte 4096 is (536576 + 17 + 7) & 0xff = 24.
    s[i] = static_cast<char>((i * 131 + (i >> 12) * 17 + seed) & 0xff);
  }
  return s;
}

using Call = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

// Keeps every progress call as a tuple so a whole sequence can be compared with one EXPECT_EQ.
struct Recorder {
  std::vector<Call> calls;
  // The callback captures this, so the Recorder must stay alive and unmoved for as long as the
  // copy may call it.
  CopyProgress fn() {
    return [this](std::uint64_t done, std::uint64_t size, std::uint64_t overall,
                  std::uint64_t total) { calls.emplace_back(done, size, overall, total); };
  }
};

// The temporary name the copy writes to before it replaces the target; tests look for it to show
// nothing was left behind.
fs::path tmp_of(const fs::path& dst) { return fs::path(dst.string() + ".tstmp"); }

// The first two inputs are compared against fixed digests. The large input spans three chunks, so
// its expected digest is computed in one EVP_Digest call and hex-encoded in lower case, which
// shows that hashing chunk by chunk gives the same result.
TEST(Transfer, Sha256OfKnownInputsAndAcrossChunks) {
  TempDir dir;
  EXPECT_EQ(sha256(write_file(dir / "empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256(write_file(dir / "abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string big = pattern(2 * CHUNK + 5);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(big.data(), big.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string expected;
  for (unsigned int i = 0; i < len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    expected += hex;
  }
  EXPECT_EQ(sha256(write_file(dir / "big", big)), expected);
  EXPECT_THROW(sha256(dir / "missing"), NotFound);
}

// Each expected call is (done, size, base_done + done, grand_total). For CHUNK + 1 bytes the first
// call reports C done with overall 100 + C, and the second reports C + 1 with overall 101 + C. A
// zero-byte file reports nothing.
TEST(CopyFile, ChunkBoundaries) {
  struct Case {
    std::size_t size;
    std::vector<Call> calls;  // with base_done 100 and grand_total 999
  };
  const std::uint64_t C = CHUNK;
  const Case cases[] = {
      {0, {}},
      {CHUNK, {{C, C, 100 + C, 999}}},
      {CHUNK + 1, {{C, C + 1, 100 + C, 999}, {C + 1, C + 1, 101 + C, 999}}},
  };
  // A target on the source's file system is copied by the kernel; one on another file
  // system (a tmpfs here) through the buffer.
  TempDir other;
  // Used only to obtain a second file system; the name of the other TempDir gives a folder name
  // there that is distinct per test run.
  fs::path other_fs = "/dev/shm";
  const bool have_other = fs::is_directory(other_fs);
  for (const auto& c : cases) {
    // Bit 0 of mode turns verification on and bit 1 puts the target on the other file system, so
    // all four pairings run for every size.
    for (int mode = 0; mode < 4; ++mode) {
      const bool verify = mode & 1;
      const bool elsewhere = mode & 2;
      if (elsewhere && !have_other) continue;
      SCOPED_TRACE("size " + std::to_string(c.size) + (verify ? " verified" : "") +
                   (elsewhere ? " onto another file system" : ""));
      TempDir dir;
      std::string data = pattern(c.size);
      fs::path src = write_file(dir / "src.bin", data);
      // None of card/ISO exists yet, so each copy must also create the target's parent folders.
      fs::path dst = (elsewhere ? other_fs / other.path().filename() : dir.path()) / "card" /
                     "ISO" / "Game.iso";
      Recorder rec;
      CopyResult r = transfer::copy_file(src, dst, rec.fn(), verify, 100, 999);
      EXPECT_EQ(rec.calls, c.calls);
      EXPECT_EQ(read_file(dst), data);
      EXPECT_EQ(r.src, src.string());
      EXPECT_EQ(r.dst, dst.string());
      EXPECT_EQ(r.size, c.size);
      EXPECT_EQ(r.verified, verify ? std::optional<bool>(true) : std::nullopt);
      EXPECT_FALSE(fs::exists(tmp_of(dst)));
      // Removes the card folder made under /dev/shm, so the next pass with the same path starts
      // with no target.
      if (elsewhere) fs::remove_all(dst.parent_path().parent_path());
    }
  }
}

// CHUNK + 10 bytes gives two progress calls. During both of them the old target must still be
// readable and the temporary file must exist, so the target is replaced only after the last chunk.
TEST(CopyFile, ReplacesTargetOnlyAtTheEnd) {
  TempDir dir;
  std::string data = pattern(CHUNK + 10);
  fs::path src = write_file(dir / "src.bin", data);
  fs::path dst = write_file(dir / "Game.iso", "the old game");
  int calls = 0;
  transfer::copy_file(src, dst, [&](auto, auto, auto, auto) {
    ++calls;
    EXPECT_EQ(read_file(dst), "the old game");
    EXPECT_TRUE(fs::exists(tmp_of(dst)));
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_file(dst), data);
  EXPECT_FALSE(fs::exists(tmp_of(dst)));
}

// The stale temporary file is longer than the source. The result must be exactly "short", which
// shows the temporary file was truncated rather than overwritten in place.
TEST(CopyFile, StaleTemporaryFileIsTruncatedAndReused) {
  TempDir dir;
  fs::path src = write_file(dir / "src.bin", "short");
  fs::path dst = dir / "Game.iso";
  write_file(tmp_of(dst), pattern(CHUNK + 3));  // left by a copy that died
  transfer::copy_file(src, dst, nullptr, true);
  EXPECT_EQ(read_file(dst), "short");
  EXPECT_FALSE(fs::exists(tmp_of(dst)));
}

// 0751 and the two timestamps, with their nanosecond parts, must arrive on the copy both with and
// without verification.
TEST(CopyFile, KeepsTimesAndPermissionBits) {
  TempDir dir;
  fs::path src = write_file(dir / "src.bin", pattern(1000));
  ASSERT_EQ(::chmod(src.c_str(), 0751), 0);
  struct timespec times[2] = {{1000000000, 500000000}, {1200000000, 250000000}};
  for (bool verify : {false, true}) {
    // Reading the source moves its access time again, so set it before each copy.
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    fs::path dst = dir / (verify ? "v" : "n") / "Game.iso";
    transfer::copy_file(src, dst, nullptr, verify);
    struct stat st;
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(fs::last_write_time(dst), fs::last_write_time(src));  // to the nanosecond
  }
}

// A fault leaves the target as it was, removes the temporary file and leaves the source
// alone.
struct FaultScene {
  fs::path src, dst;
  std::string src_data, dst_data;
  // An empty dst_data means the scene had no target beforehand, so none may exist afterwards.
  void expect_untouched() const {
    EXPECT_EQ(read_file(src), src_data);
    if (dst_data.empty()) {
      EXPECT_FALSE(fs::exists(dst));
    } else {
      EXPECT_EQ(read_file(dst), dst_data);
    }
    EXPECT_FALSE(fs::exists(tmp_of(dst)));
  }
};

// Writes over the start of the file without O_TRUNC, so its size stays the same and only the first
// bytes change. Only the digest can notice the difference.
void overwrite(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST(CopyFile, VerificationMismatchRemovesTheCopy) {
  // The copy changed after it was written (a bad medium), or the source changed after it
  // was read (a file still being written): either way the digests differ.
  for (bool change_copy : {true, false}) {
    SCOPED_TRACE(change_copy ? "copy changed" : "source changed");
    TempDir dir;
    std::string data = pattern(CHUNK + 1);
    FaultScene s{dir / "dump" / "source.iso", dir / "card" / "Game.iso", data, "old"};
    write_file(s.src, data);
    write_file(s.dst, s.dst_data);
    // The hook runs once done == size, after the last chunk is written and before any verification
    // hash is taken. When the source is changed, src_data is updated too, so expect_untouched
    // expects the changed source.
    auto corrupt = [&](std::uint64_t done, std::uint64_t size, auto, auto) {
      if (done != size) return;
      if (change_copy) {
        overwrite(tmp_of(s.dst), "X");
      } else {
        s.src_data[0] = 'X';
        overwrite(s.src, "X");
      }
    };
    try {
      transfer::copy_file(s.src, s.dst, corrupt, true);
      ADD_FAILURE() << "no failure";
    } catch (const NotFound&) {
      ADD_FAILURE() << "not a verification failure";
    } catch (const Error& e) {
      // The message names only the source's file name, not its full path.
      EXPECT_STREQ(e.what(), "Verification failed for source.iso");
    }
    s.expect_untouched();
  }
}

TEST(CopyFile, MissingSourceIsNotFoundAndCreatesNothing) {
  TempDir dir;
  // The target's parent folders must not be created when the source does not exist.
  EXPECT_THROW(transfer::copy_file(dir / "nope.iso", dir / "card" / "ISO" / "nope.iso"), NotFound);
  EXPECT_FALSE(fs::exists(dir / "card"));

  // The second case has an existing target and verification on; an empty src_data is harmless here
  // because the source is never read back.
  FaultScene s{dir / "gone.iso", dir / "Game.iso", "", "old"};
  write_file(s.dst, s.dst_data);
  EXPECT_THROW(transfer::copy_file(s.src, s.dst, nullptr, true), NotFound);
  EXPECT_FALSE(fs::exists(s.src));
  EXPECT_EQ(read_file(s.dst), "old");
  EXPECT_FALSE(fs::exists(tmp_of(s.dst)));
}

// A small tmpfs mounted for the test; only root may mount, so the tests that need one skip
// otherwise.
class ScopedTmpfs {
 public:
  // The mount folder is created even when nothing is mounted, so non-root tests still have the
  // folder to use.
  ScopedTmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    if (::geteuid() != 0) return;
    mounted_ = mount({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", at.string()});
  }
  ~ScopedTmpfs() {
    // Unmounts only what this object mounted.
    if (mounted_) mount({"umount", at_.string()});
  }
  bool mounted() const { return mounted_; }
  bool make_read_only() { return mount({"mount", "-o", "remount,ro", at_.string()}); }

 private:
  // Runs mount or umount as a child process with a 20-second limit. A non-zero status, and any
  // Error from starting or running it, count as failure.
  static bool mount(std::vector<std::string> argv) {
    try {
      platform::ProcessOptions o;
      o.argv = std::move(argv);
      o.timeout = std::chrono::seconds(20);
      return platform::run_process(o).status == 0;
    } catch (const Error&) {
      return false;
    }
  }
  fs::path at_;
  bool mounted_ = false;
};

// Both scenes' files are written to the 2 MiB card before any copy. The second scene's 1200 KiB
// source already sits on the card, so a second copy of it cannot fit. Each copy must fail with the
// system's no-space message and leave the old target and no temporary file.
TEST(CopyFile, FullCardLeavesNoPartialCopy) {
  TempDir dir;
  ScopedTmpfs card(dir / "card", "2m");
  if (!card.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  // A source elsewhere goes through the buffer; one on the card itself is copied by the
  // kernel.
  const FaultScene scenes[] = {
      {dir / "src.iso", dir / "card" / "Game.iso", pattern(3 * CHUNK), "old game"},
      {dir / "card" / "dump.iso", dir / "card" / "ISO" / "Game.iso", pattern(1200 * 1024),
       "old game"},
  };
  for (const auto& s : scenes) {
    write_file(s.src, s.src_data);
    write_file(s.dst, s.dst_data);
  }
  for (const auto& s : scenes) {
    for (bool verify : {false, true}) {
      SCOPED_TRACE(s.src.string() + (verify ? " verified" : ""));
      try {
        transfer::copy_file(s.src, s.dst, nullptr, verify);
        ADD_FAILURE() << "no failure";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
            << e.what();
      }
      s.expect_untouched();
    }
  }
}

// Whether running as root or not, the copy must throw an Error and leave the old target and no
// temporary file.
TEST(CopyFile, ReadOnlyTargetFolder) {
  TempDir dir;
  FaultScene s{dir / "src.iso", dir / "card" / "ISO" / "Game.iso", pattern(1000), "old"};
  write_file(s.src, s.src_data);
  // Root passes over permission bits, so as root the folder is a read-only mount instead.
  ScopedTmpfs card(dir / "card", "1m");
  // Written after the tmpfs is mounted, so as root the old target lives on the tmpfs instead of
  // being hidden beneath it.
  write_file(s.dst, s.dst_data);
  if (card.mounted()) {
    if (!card.make_read_only()) GTEST_SKIP() << "cannot remount read-only";
  } else if (::geteuid() == 0) {
    GTEST_SKIP() << "cannot mount a tmpfs";
  } else {
    // Read and execute but no write on card/ISO, so no temporary file can be created beside the
    // target.
    fs::permissions(s.dst.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_THROW(transfer::copy_file(s.src, s.dst, nullptr, true), Error);
  s.expect_untouched();
}

// copy_files

// The order is the caller's, so the progress figures can be checked one by one.
TEST(CopyFiles, CopiesInListOrderWithRunningProgress) {
  TempDir dir;
  write_file(dir / "a", pattern(CHUNK + 1));
  write_file(dir / "b", "");
  write_file(dir / "c", "three");
  write_file(dir / "out" / "c", "old");
  Recorder rec;
  // No base is passed, so overall starts at zero and runs across the whole list. File a gives two
  // calls (CHUNK, then CHUNK + 1 overall), the empty file b gives none, and c adds one call at
  // CHUNK + 1 + 5. The return value is the total bytes copied.
  std::uint64_t copied = copy_files({{dir / "a", dir / "out" / "x" / "a"},
                                     {dir / "b", dir / "out" / "b"},
                                     {dir / "c", dir / "out" / "c"}},
                                    rec.fn(), 999);
  EXPECT_EQ(copied, CHUNK + 1 + 5);
  const std::vector<Call> expected = {{CHUNK, CHUNK + 1, CHUNK, 999},
                                      {CHUNK + 1, CHUNK + 1, CHUNK + 1, 999},
                                      {5, 5, CHUNK + 1 + 5, 999}};
  EXPECT_EQ(rec.calls, expected);
  for (const char* rel : {"x/a", "b", "c"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_file(dir / "out" / rel), read_file(dir / fs::path(rel).filename()));
    EXPECT_FALSE(fs::exists(tmp_of(dir / "out" / rel)));
  }
}

// A source that vanished after the caller listed it fails as copy_file would, after the
// copies before it were put in place.
TEST(CopyFiles, MissingSourceEndsTheCopyAfterTheEarlierFiles) {
  TempDir dir;
  write_file(dir / "one", "one");
  write_file(dir / "three", "three");
  write_file(dir / "card" / "two", "old two");
  write_file(dir / "card" / "three", "old three");
  // The first file is copied into a new sub folder, the second source does not exist, and the
  // third is never attempted, so it keeps its old contents.
  EXPECT_THROW(copy_files({{dir / "one", dir / "card" / "sub" / "one"},
                           {dir / "two", dir / "card" / "two"},
                           {dir / "three", dir / "card" / "three"}}),
               NotFound);
  EXPECT_EQ(read_file(dir / "card" / "sub" / "one"), "one");
  EXPECT_EQ(read_file(dir / "card" / "two"), "old two");
  EXPECT_EQ(read_file(dir / "card" / "three"), "old three");
  for (const char* rel : {"sub/one", "two", "three"}) {
    EXPECT_FALSE(fs::exists(tmp_of(dir / "card" / rel))) << rel;
  }
}

// merge_tree

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A stop asked for between chunks (here by the progress callback itself) ends the copy at
// once: the target as it was, no temporary file, and with verification, no hashing to the
// end either.
TEST(CopyFile, StopLeavesTheTargetAsItWas) {
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    TempDir dir;
    fs::path src = test::write_file(dir / "game.iso", std::string(2 * CHUNK + 5, 'g'));
    fs::path dst = test::write_file(dir / "card" / "game.iso", "before");
    // The source has three chunks. A stop after the first progress call ends the copy after one
    // call. A stop after the last call still ends in Cancelled and the old target, even with
    // verification on, so the target is replaced only after the stop is checked once more.
    for (std::uint64_t stop_at : {std::uint64_t{CHUNK}, std::uint64_t{2 * CHUNK + 5}}) {
      std::stop_source stop;
      int calls = 0;
      EXPECT_THROW(copy_file(
                       src, dst,
                       [&](std::uint64_t done, std::uint64_t, std::uint64_t, std::uint64_t) {
                         ++calls;
                         if (done == stop_at) stop.request_stop();
                       },
                       verify, 0, 0, stop.get_token()),
                   Cancelled);
      EXPECT_EQ(calls, stop_at == CHUNK ? 1 : 3);
      EXPECT_TRUE(read_file(dst) == "before");
      EXPECT_FALSE(fs::exists(dir / "card" / "game.iso.tstmp"));
    }
  }
}

// Each file is CHUNK + 1 bytes, so file a reports overall CHUNK and then CHUNK + 1. Only file b's
// first call has both done == CHUNK and overall above CHUNK + 1, so the stop lands mid-b. in_place
// counts the one file already replaced.
TEST(CopyFiles, StopKeepsTheFilesWrittenBefore) {
  TempDir dir;
  std::vector<FilePair> pairs;
  for (const char* name : {"a", "b", "c"}) {
    pairs.push_back({test::write_file(dir / "src" / name, std::string(CHUNK + 1, name[0])),
                     test::write_file(dir / "dst" / name, "old")});
  }
  std::stop_source stop;
  try {
    copy_files(
        pairs,
        [&](std::uint64_t done, std::uint64_t, std::uint64_t overall, std::uint64_t) {
          if (overall > CHUNK + 1 && done == CHUNK) stop.request_stop();  // in the second
        },
        0, stop.get_token());
    ADD_FAILURE() << "not stopped";
  } catch (const CopyStopped& e) {
    EXPECT_EQ(e.in_place, 1u);
  }
  EXPECT_EQ(read_file(dir / "dst" / "a"), std::string(CHUNK + 1, 'a'));
  EXPECT_EQ(read_file(dir / "dst" / "b"), "old");
  EXPECT_EQ(read_file(dir / "dst" / "c"), "old");
  EXPECT_FALSE(fs::exists(dir / "dst" / "b.tstmp"));
}

// Hidden files, AppleDouble names, an empty file and a link to a file are all copied, the last as
// a regular file. A linked folder is not followed and a folder holding no file is not created.
// Card files absent from the source are kept.
TEST(MergeTree, CopiesTheWholeTreeOntoTheCard) {
  TempDir dir;
  fs::path cfw = dir / "cfw";
  fs::path card = dir / "card";
  write_file(cfw / "PSP" / "GAME" / "Launcher" / "EBOOT.PBP", pattern(CHUNK + 2));
  write_file(cfw / "SEPLUGINS" / "game.txt", "ms0:/seplugins/plugin.prx 1\n");
  write_file(cfw / ".DS_Store", "finder");
  write_file(cfw / "PSP" / "._EBOOT", "apple double");
  write_file(cfw / "empty.txt", "");
  fs::create_directories(cfw / "ISO" / "VIDEO");  // holds no file: not created
  write_file(dir / "outside" / "linked.prx", "linked file");
  write_file(dir / "outside" / "folder" / "inner.txt", "behind a linked folder");
  fs::create_symlink(dir / "outside" / "linked.prx", cfw / "SEPLUGINS" / "link.prx");
  fs::create_symlink(dir / "outside" / "folder", cfw / "linked_folder");
  write_file(card / "SEPLUGINS" / "game.txt", "the card's old list");
  write_file(card / "ISO" / "Mine.iso", "the user's game");
  ASSERT_EQ(::chmod((cfw / "SEPLUGINS" / "game.txt").c_str(), 0604), 0);
  // Moved 50 hours into the past, so a matching time on the card shows it was copied rather than
  // set by the write.
  fs::last_write_time(cfw / "SEPLUGINS" / "game.txt",
                      fs::last_write_time(cfw / "SEPLUGINS" / "game.txt") - std::chrono::hours(50));

  std::vector<Call> calls;
  MergeResult r = merge_tree(cfw, card, [&](auto done, auto size, auto overall, auto total) {
    calls.emplace_back(done, size, overall, total);
  });

  const std::set<std::string> expected = {
      "PSP/GAME/Launcher/EBOOT.PBP", "SEPLUGINS/game.txt", ".DS_Store", "PSP/._EBOOT", "empty.txt",
      "SEPLUGINS/link.prx"};
  EXPECT_EQ(as_set(r.copied), expected);
  EXPECT_EQ(r.copied.size(), expected.size());
  EXPECT_EQ(r.count, expected.size());
  // CHUNK + 2 for EBOOT.PBP, 28 for the plugin list, 6 for "finder", 12 for "apple double", 0 for
  // the empty file and 11 for the linked file's contents.
  const std::uint64_t bytes = CHUNK + 2 + 28 + 6 + 12 + 0 + 11;
  EXPECT_EQ(r.bytes, bytes);

  for (const auto& rel : expected) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_file(card / rel), read_file(cfw / rel));
    EXPECT_FALSE(fs::exists(tmp_of(card / rel)));
  }
  EXPECT_EQ(fs::last_write_time(card / "SEPLUGINS" / "game.txt"),
            fs::last_write_time(cfw / "SEPLUGINS" / "game.txt"));
  EXPECT_EQ(fs::status(card / "SEPLUGINS" / "game.txt").permissions(), fs::perms(0604));
  EXPECT_FALSE(fs::is_symlink(card / "SEPLUGINS" / "link.prx"));
  EXPECT_FALSE(fs::exists(card / "linked_folder"));
  EXPECT_FALSE(fs::exists(card / "ISO" / "VIDEO"));
  EXPECT_EQ(read_file(card / "ISO" / "Mine.iso"), "the user's game");

  // One call per chunk of each non-empty file; the overall figure climbs to the total.
  EXPECT_EQ(calls.size(), 2u + 4u);
  std::uint64_t last = 0;
  for (const auto& [done, size, overall, total] : calls) {
    EXPECT_EQ(total, bytes);
    EXPECT_GT(overall, last);
    EXPECT_LE(done, size);
    last = overall;
  }
  EXPECT_EQ(last, bytes);
}

// An empty folder, a folder tree with no files, a missing path and a regular file all give an
// empty result, with no progress calls and no card folder.
TEST(MergeTree, NothingToMerge) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "hollow" / "PSP" / "GAME");
  write_file(dir / "file", "not a folder");
  for (const char* name : {"empty", "hollow", "missing", "file"}) {
    SCOPED_TRACE(name);
    int calls = 0;
    MergeResult r = merge_tree(dir / name, dir / "card", [&](auto...) { ++calls; });
    EXPECT_TRUE(r.copied.empty());
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(dir / "card"));
  }
}

TEST(MergeTree, ManySmallFilesAllLand) {
  TempDir dir;
  const int n = 1100;  // more than one flush group
  for (int i = 0; i < n; ++i) {
    write_file(dir / "cfw" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
               "file " + std::to_string(i));
  }
  MergeResult r = merge_tree(dir / "cfw", dir / "card");
  EXPECT_EQ(r.count, static_cast<std::uint64_t>(n));
  EXPECT_EQ(as_set(r.copied).size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    fs::path rel = fs::path("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
    ASSERT_EQ(read_file(dir / "card" / rel), "file " + std::to_string(i));
    ASSERT_FALSE(fs::exists(tmp_of(dir / "card" / rel)));
  }
}

// On a card that ignores case, "PSP/x" and "psp/x" are one file; a linked folder on the
// card gives the same aliasing here.
TEST(MergeTree, TwoNamesForOneTargetFile) {
  TempDir dir;
  write_file(dir / "cfw" / "PSP" / "x.prx", "upper");
  write_file(dir / "cfw" / "psp" / "x.prx", "lower");
  fs::create_directories(dir / "card" / "PSP");
  // The relative link makes card/psp resolve to card/PSP, so both source files land on the same
  // target path.
  fs::create_directory_symlink("PSP", dir / "card" / "psp");
  MergeResult r = merge_tree(dir / "cfw", dir / "card");
  ASSERT_EQ(r.count, 2u);
  // The copy made last wins, as it would with one copy after the other.
  EXPECT_EQ(read_file(dir / "card" / "PSP" / "x.prx"),
            r.copied[1] == "psp/x.prx" ? "lower" : "upper");
  EXPECT_FALSE(fs::exists(dir / "card" / "PSP" / "x.prx.tstmp"));
}

// Five one-byte files and one 3 * CHUNK file that cannot fit on the 2 MiB card, which already
// holds an old big.
TEST(MergeTree, FullCardKeepsTheFilesBeforeTheFailure) {
  TempDir dir;
  ScopedTmpfs card(dir / "card", "2m");
  if (!card.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  for (int i = 0; i < 5; ++i) write_file(dir / "cfw" / ("small" + std::to_string(i)), "s");
  write_file(dir / "cfw" / "big", pattern(3 * CHUNK));
  write_file(dir / "card" / "big", "old big");

  EXPECT_THROW(merge_tree(dir / "cfw", dir / "card"), Error);
  // Every small file listed before the big one is in place; none has a temporary file left.
  bool before_big = true;
  // The expectations assume the merge visits files in the same order directory_iterator gives
  // here. Files before big are copied, big keeps its old contents, and files after it are never
  // written.
  for (const auto& entry : fs::directory_iterator(dir / "cfw")) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(fs::exists(tmp_of(dir / "card" / name))) << name;
    if (name == "big") {
      before_big = false;
      EXPECT_EQ(read_file(dir / "card" / "big"), "old big");
    } else if (before_big) {
      EXPECT_EQ(read_file(dir / "card" / name), "s") << name;
    } else {
      EXPECT_FALSE(fs::exists(dir / "card" / name)) << name;
    }
  }
}

}  // namespace
}  // namespace tess::psp::transfer
