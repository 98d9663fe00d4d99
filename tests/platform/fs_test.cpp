/*
 * Tests the file helpers against real files in a temporary folder: whole-file reads of regular
 * files and pipes, a write through a temporary file renamed over its target, and status with and
 * without following links. It also covers one-level folder creation and removal, copying times and
 * permissions, and file-system space and sync. Failures are checked both as thrown errors
 * (NotFound for a missing path, Error otherwise) and through the error_code overloads, which
 * report without throwing.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/errors.hpp"
#include "support/test_server.hpp"

namespace tess::platform {
namespace {

// Fills n bytes with letters that step by seven through the alphabet (a, h, o, v, c, ...) and
// repeat every 26 bytes, so a misplaced or dropped chunk changes the text being compared.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(Fs, ReadFileReturnsTheWholeFile) {
  test::TempDir tmp;
  // Covers empty, one byte, sizes on either side of 65536 and several hundred thousand bytes; the
  // same file is overwritten in each round.
  for (std::size_t n : {0u, 1u, 65535u, 65536u, 65537u, 300001u}) {
    SCOPED_TRACE(n);
    std::string bytes = pattern(n);
    test::write_file(tmp / "f", bytes);
    EXPECT_EQ(read_file(tmp / "f"), bytes);
  }
  EXPECT_THROW(read_file(tmp / "missing"), std::exception);
  EXPECT_THROW(read_file(tmp.path()), std::exception);  // a folder
}

TEST(Fs, ReadFileWithoutASizeReadsToTheEnd) {
  // A pipe has no size to go by: its bytes arrive in pieces until the writer is done.
  test::TempDir tmp;
  fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes = pattern(200000);
  // Opening a pipe for writing blocks until a reader opens it, so the writer runs on its own
  // thread while read_file opens the reading end; joining before the read would never return.
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    // Writes in pieces of at most 5000 bytes and stops on any failed write; closing the descriptor
    // gives the reader its end of file.
    for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(5000, bytes.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  std::string got = read_file(fifo);
  writer.join();
  EXPECT_EQ(got, bytes);
}

// The temporary file takes the target's place whole, durably, and is gone under its own name;
// the failures say which path they concern, and a missing one is NotFound.
TEST(Fs, RenameOverReplacesAnExistingFileDurably) {
  test::TempDir dir;
  // The old content is longer than the new, so a leftover tail would show up in the read below.
  test::write_file(dir / "target", "old content, longer than the new");
  {
    // Exclusive creation fails if target.tmp already exists; the file is synced and closed before
    // the rename so its content is on disk under the new name.
    File tmp =
        File::open(dir / "target.tmp", {.access = Access::write, .create = Create::exclusive});
    tmp.write_all("new", 3);
    tmp.sync();
    tmp.close();
  }
  rename_over(dir / "target.tmp", dir / "target");
  sync_folder(dir.path());
  EXPECT_EQ(test::read_file(dir / "target"), "new");
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));

  // A missing source, or a missing folder on the target's path, is NotFound and leaves the target
  // as it was.
  EXPECT_THROW(rename_over(dir / "gone.tmp", dir / "target"), NotFound);
  EXPECT_EQ(test::read_file(dir / "target"), "new");
  EXPECT_THROW(rename_over(dir / "target", dir / "missing" / "target"), NotFound);
  fs::create_directory(dir / "folder");
  test::write_file(dir / "folder" / "inside", "x");
  // Renaming a file over a non-empty folder must fail with an Error that is not NotFound and that
  // names the folder in its message.
  try {
    rename_over(dir / "target", dir / "folder");
    ADD_FAILURE() << "a file renamed over a folder";
  } catch (const NotFound&) {
    ADD_FAILURE() << "a folder in the way is no missing path";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "folder").string()), std::string::npos);
  }
  EXPECT_EQ(test::read_file(dir / "target"), "new");
  EXPECT_THROW(sync_folder(dir / "missing"), NotFound);
}

TEST(Fs, WriteFileAtomicLeavesTheOldFileWhenItCannotWrite) {
  test::TempDir dir;
  write_file_atomic(dir / "config.json", dir / "config.json.tmp", "first");
  EXPECT_EQ(read_file(dir / "config.json"), "first");
  write_file_atomic(dir / "config.json", dir / "config.json.tmp", "second");
  EXPECT_EQ(read_file(dir / "config.json"), "second");
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  // A folder where the temporary file goes: nothing is written, the old file stays.
  fs::create_directory(dir / "config.json.tmp");
  EXPECT_THROW(write_file_atomic(dir / "config.json", dir / "config.json.tmp", "third"), Error);
  EXPECT_EQ(read_file(dir / "config.json"), "second");
}

TEST(Fs, StatusTellsKindsAndFollowsLinksOnlyWhenAsked) {
  test::TempDir dir;
  test::write_file(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(file_status(dir / "file").kind, FileKind::regular);
  EXPECT_EQ(file_status(dir / "file").size, 5u);
  EXPECT_EQ(file_status(dir / "folder").kind, FileKind::folder);
  EXPECT_EQ(file_status(dir / "link").kind, FileKind::regular);
  EXPECT_EQ(file_status(dir / "link", Links::no_follow).kind, FileKind::symlink);
  EXPECT_EQ(file_status(dir / "dangling", Links::no_follow).kind, FileKind::symlink);
  EXPECT_THROW(file_status(dir / "dangling"), NotFound);
  EXPECT_THROW(file_status(dir / "file" / "below"), NotFound);  // a path through a file
  EXPECT_FALSE(try_file_status(dir / "missing"));
  // A path with a NUL byte appended cannot name a file, so it gives no status rather than an
  // exception.
  EXPECT_FALSE(try_file_status(fs::path((dir / "file").string() + std::string(1, '\0'))));
  EXPECT_EQ(file_status(dir / "file").device, file_status(dir.path()).device);

  test::write_script(dir / "tool", "exit 0\n");
  EXPECT_TRUE(is_executable(dir / "tool"));
  EXPECT_FALSE(is_executable(dir / "file"));
  EXPECT_FALSE(is_executable(dir / "folder"));
  EXPECT_FALSE(is_executable(dir / "missing"));
}

TEST(Fs, FoldersAreMadeOneAtATimeAndRemovedOnlyWhenEmpty) {
  test::TempDir dir;
  make_folder(dir / "a");
  EXPECT_TRUE(fs::is_directory(dir / "a"));
  std::error_code ec;
  make_folder(dir / "a", ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  test::write_file(dir / "file", "x");
  // make_folder creates one level only: a name already taken, by a folder or a file, is
  // file_exists, and a missing parent throws NotFound.
  make_folder(dir / "file", ec);
  EXPECT_EQ(ec, std::errc::file_exists);  // the name is taken, by a file
  EXPECT_THROW(make_folder(dir / "missing" / "b"), NotFound);

  test::write_file(dir / "a" / "inside", "x");
  // Removing a non-empty folder reports directory_not_empty through ec and leaves its contents in
  // place.
  remove_empty_folder(dir / "a", ec);
  EXPECT_EQ(ec, std::errc::directory_not_empty);
  EXPECT_EQ(test::read_file(dir / "a" / "inside"), "x");
  remove_file(dir / "a" / "inside");
  remove_empty_folder(dir / "a", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_THROW(remove_file(dir / "a"), NotFound);
}

TEST(Fs, CopyAttributesCarriesTimesAndPermissions) {
  test::TempDir dir;
  test::write_file(dir / "from", "x");
  test::write_file(dir / "to", "y");
  fs::permissions(dir / "from", fs::perms(0751));
  // Sets a modification time 12345 seconds after the clock's epoch, so the copy can be compared to
  // the second and the nanosecond.
  fs::last_write_time(dir / "from", fs::file_time_type() + std::chrono::seconds(12345));
  FileStatus from = file_status(dir / "from");
  copy_attributes(from, dir / "to");
  FileStatus to = file_status(dir / "to");
  EXPECT_EQ(to.permissions, 0751u);
  EXPECT_EQ(to.modified.seconds, from.modified.seconds);
  EXPECT_EQ(to.modified.nanoseconds, from.modified.nanoseconds);
  // A missing destination must not throw; any exception here would fail the test.
  copy_attributes(from, dir / "missing");  // ignored
}

TEST(Fs, SpaceOfAFileSystem) {
  test::TempDir dir;
  Space s = file_system_space(dir.path());
  EXPECT_GT(s.capacity, 0u);
  EXPECT_LE(s.available, s.capacity);
  EXPECT_THROW(file_system_space(dir / "missing"), NotFound);
  sync_file_system(dir.path());
  EXPECT_THROW(sync_file_system(dir / "missing"), NotFound);
}

}  // namespace
}  // namespace tess::platform
