#include "platform/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <string>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::platform {
namespace {

constexpr std::size_t MIB = 1 << 20;

std::string numbered(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + i % 251);
  return s;
}

// What an open leads to: the file opened, NotFound, or another failure.
enum class Outcome { opened, not_found, error };

Outcome open_outcome(const fs::path& path, const OpenOptions& options, std::string* message) {
  try {
    File::open(path, options);
    return Outcome::opened;
  } catch (const NotFound& e) {
    *message = e.what();
    return Outcome::not_found;
  } catch (const Error& e) {
    *message = e.what();
    return Outcome::error;
  }
}

// Each way of opening against what the path names: which opens succeed, which are refused and
// how, and what the file holds afterwards (a refused open never changes it).
TEST(File, OpenModesAndTheirRefusals) {
  enum class There { file, nothing, folder, no_parent };
  struct Case {
    const char* name;
    There there;
    OpenOptions options;
    Outcome outcome;
    const char* message;  // part of the failure's message
    const char* after;    // the file's content afterwards; nullptr: no file there
  };
  // clang-format off
  const Case cases[] = {
      {"read an existing file", There::file, {}, Outcome::opened, "", "old"},
      {"read a missing file", There::nothing, {}, Outcome::not_found, "No such file", nullptr},
      {"read a folder", There::folder, {}, Outcome::error, "Is a directory", nullptr},
      {"read below a missing folder", There::no_parent, {}, Outcome::not_found, "No such file",
       nullptr},
      {"write an existing file", There::file, {.access = Access::write}, Outcome::opened, "",
       "old"},
      {"write a missing file", There::nothing, {.access = Access::write}, Outcome::not_found,
       "No such file", nullptr},
      {"write a folder", There::folder, {.access = Access::write}, Outcome::error,
       "Is a directory", nullptr},
      {"create over an existing file", There::file,
       {.access = Access::write, .create = Create::exclusive}, Outcome::error, "File exists",
       "old"},
      {"create a new file", There::nothing, {.access = Access::write, .create = Create::exclusive},
       Outcome::opened, "", ""},
      {"create below a missing folder", There::no_parent,
       {.access = Access::write, .create = Create::exclusive}, Outcome::not_found,
       "No such file", nullptr},
      {"truncate an existing file", There::file,
       {.access = Access::write, .create = Create::truncate}, Outcome::opened, "", ""},
      {"truncate a missing file", There::nothing,
       {.access = Access::write, .create = Create::truncate}, Outcome::opened, "", ""},
      {"read and write an existing file", There::file, {.access = Access::read_write},
       Outcome::opened, "", "old"},
      {"read and write a missing file", There::nothing, {.access = Access::read_write},
       Outcome::not_found, "No such file", nullptr},
      {"direct over an existing file", There::file,
       {.access = Access::write, .create = Create::exclusive, .caching = Caching::direct},
       Outcome::error, "File exists", "old"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path path = dir / "f";
    if (c.there == There::file) test::write_file(path, "old");
    if (c.there == There::folder) fs::create_directory(path);
    if (c.there == There::no_parent) path = dir / "missing" / "f";
    std::string message;
    EXPECT_EQ(open_outcome(path, c.options, &message), c.outcome);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (c.outcome != Outcome::opened) {
      EXPECT_NE(message.find(path.string()), std::string::npos);
    }
    if (c.there == There::folder) {
      EXPECT_TRUE(fs::is_directory(path));
    } else if (c.after) {
      EXPECT_EQ(test::read_file(path), c.after);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
  // A NUL ends a path early on the way to the host: such a path names nothing, even when the
  // part before the NUL exists.
  test::TempDir dir;
  test::write_file(dir / "f", "old");
  std::string message;
  EXPECT_EQ(open_outcome(fs::path((dir / "f").string() + std::string(1, '\0') + "x"), {}, &message),
            Outcome::not_found);
}

TEST(File, CreateExclusiveReportsTheTakenNameWithoutThrowing) {
  test::TempDir dir;
  test::write_file(dir / "f", "kept");
  std::error_code ec;
  File f = File::open(dir / "f", {.access = Access::write, .create = Create::exclusive}, ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(test::read_file(dir / "f"), "kept");

  File fresh = File::open(dir / "g", {.access = Access::write, .create = Create::exclusive}, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fresh.is_open());
}

// The access a file was opened with is the access it has.
TEST(File, AHandleRefusesWhatItsAccessDoesNotAllow) {
  test::TempDir dir;
  test::write_file(dir / "f", "content");
  File reader = File::open(dir / "f");
  EXPECT_THROW(reader.write_all("x", 1), Error);
  File writer = File::open(dir / "f", {.access = Access::write});
  char byte;
  EXPECT_THROW(writer.read_at(0, &byte, 1), Error);
  EXPECT_EQ(test::read_file(dir / "f"), "content");
}

TEST(File, ReadAtStopsAtTheEndAndLeavesThePositionAlone) {
  test::TempDir dir;
  const std::string data = numbered(10000);
  test::write_file(dir / "f", data);
  File f = File::open(dir / "f");
  std::string buf(4096, '\0');
  EXPECT_EQ(f.read_at(8192, buf.data(), buf.size()), 10000u - 8192u);  // across the end
  EXPECT_EQ(buf.substr(0, 10000 - 8192), data.substr(8192));
  EXPECT_EQ(f.read_at(10000, buf.data(), buf.size()), 0u);   // at the end
  EXPECT_EQ(f.read_at(123456, buf.data(), buf.size()), 0u);  // past it
  const auto far = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(f.read_at(far, buf.data(), buf.size()), 0u);  // beyond what an offset can say
  // The position is where it was: a sequential read starts at the beginning.
  std::string head(100, '\0');
  EXPECT_EQ(f.read(head.data(), head.size()), 100u);
  EXPECT_EQ(head, data.substr(0, 100));
  std::string rest(20000, '\0');
  EXPECT_EQ(f.read(rest.data(), rest.size()), 10000u - 100u);
  EXPECT_EQ(rest.substr(0, 9900), data.substr(100));
}

// Direct transfers of aligned chunks, and of a tail that no medium takes directly, read back
// as written, on the disk and on a tmpfs; after a transfer that the file system refused to do
// directly, the file is cached.
TEST(File, DirectTransfersReadBackAsWritten) {
  test::TempDir dir;
  test::TmpfsMount tmpfs(dir / "tmpfs", "8m");
  const std::string data = numbered(2 * MIB + 100);
  for (const fs::path& folder : {dir.path(), dir / "tmpfs"}) {
    if (folder != dir.path() && !tmpfs.mounted()) continue;
    SCOPED_TRACE(folder.string());
    const fs::path path = folder / "direct.bin";
    IoBuffer buf = io_buffer(2 * MIB);
    std::memcpy(buf.get(), data.data(), 2 * MIB);
    {
      File out = File::open(
          path, {.access = Access::write, .create = Create::exclusive, .caching = Caching::direct});
      out.write_all(buf.get(), 2 * MIB);
      std::memcpy(buf.get(), data.data() + 2 * MIB, 100);
      out.write_all(buf.get(), 100);
      EXPECT_FALSE(out.direct() && folder == dir.path()) << "ext4 takes no 100-byte direct write";
      out.sync();
      out.close();
    }
    File in = File::open(path, {.access = Access::read_write, .caching = Caching::direct});
    std::string got(2 * MIB + 100, '\0');
    std::size_t n = in.read_at(0, buf.get(), 2 * MIB);
    ASSERT_EQ(n, 2 * MIB);
    std::memcpy(got.data(), buf.get(), n);
    // The tail: a whole aligned length asked for, fewer bytes there.
    n = in.read_at(2 * MIB, buf.get(), IO_ALIGNMENT);
    ASSERT_EQ(n, 100u);
    std::memcpy(got.data() + 2 * MIB, buf.get(), n);
    EXPECT_EQ(got, data);
  }
}

TEST(File, WriteAllReportsAFullMediumWithTheBytesWritten) {
  test::TempDir dir;
  test::TmpfsMount tmpfs(dir / "small", "1m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  File f =
      File::open(dir / "small" / "fill", {.access = Access::write, .create = Create::exclusive});
  const std::string data = numbered(2 * MIB);
  std::error_code ec;
  std::size_t written = f.write_all(data.data(), data.size(), ec);
  EXPECT_EQ(ec, std::errc::no_space_on_device);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  EXPECT_EQ(f.status().size, written);
}

// A released range reads as zeros and takes no room; the rest and the size stay. Where the
// file system has no holes, nothing changes.
TEST(File, ReleaseRangeLeavesAHoleOrNothing) {
  test::TempDir dir;
  const fs::path path = dir / "file";
  const std::string data = numbered(4 * MIB);
  auto blocks = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_blocks;
  };
  auto content = [&](File& f) {
    std::string out(data.size(), '\0');
    EXPECT_EQ(f.read_at(0, out.data(), out.size()), data.size());
    return out;
  };
  File f = File::open(path, {.access = Access::read_write, .create = Create::exclusive});
  f.write_all(data.data(), data.size());
  f.sync();
  const auto before = blocks();

  std::error_code ec;
  f.release_range(MIB, 2 * MIB, ec);
  EXPECT_EQ(f.status().size, data.size());
  std::string expected = data;
  if (!ec) {
    expected.replace(MIB, 2 * MIB, std::string(2 * MIB, '\0'));
    EXPECT_LE(blocks() + 2 * MIB / 512, before);
  } else {
    EXPECT_TRUE(ec == std::errc::operation_not_supported || ec == std::errc::function_not_supported)
        << ec.message();
    EXPECT_EQ(blocks(), before);
  }
  EXPECT_EQ(content(f), expected);
  f.close();

  // A file open only for reading may not change.
  File reader = File::open(path);
  reader.release_range(0, MIB, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(content(reader), expected);
}

TEST(File, CopyInKernelCopiesToTheEnd) {
  test::TempDir dir;
  const std::string data = numbered(3 * MIB + 7);
  test::write_file(dir / "src", data);
  File in = File::open(dir / "src");
  File out = File::open(dir / "dst", {.access = Access::write, .create = Create::exclusive});
  std::uint64_t total = 0;
  for (;;) {
    std::optional<std::size_t> n = copy_in_kernel(in, out, MIB);
    if (!n) {  // this host copies through a buffer: the copy engine's other road
      std::string rest(data.size(), '\0');
      std::size_t got = in.read(rest.data(), rest.size());
      out.write_all(rest.data(), got);
      total += got;
      break;
    }
    if (*n == 0) break;
    total += *n;
  }
  out.close();
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(test::read_file(dir / "dst"), data);
}

// Times before 1970 keep their fraction, so that whole seconds round toward zero as the
// library's signatures need; the permission bits come across as they are.
TEST(File, TimesAndPermissionsSetThroughTheHandleReadBack) {
  test::TempDir dir;
  test::write_file(dir / "f", "x");
  File f = File::open(dir / "f", {.access = Access::write});
  std::error_code ec;
  f.set_times({-100, 250'000'000}, {-1, 500'000'000}, ec);
  ASSERT_FALSE(ec) << ec.message();
  f.set_permissions(0640, ec);
  ASSERT_FALSE(ec) << ec.message();
  FileStatus st = f.status();
  EXPECT_EQ(st.modified.seconds, -1);
  EXPECT_EQ(st.modified.nanoseconds, 500'000'000u);
  EXPECT_EQ(st.modified.whole_seconds(), 0);
  EXPECT_EQ(st.accessed.whole_seconds(), -99);
  EXPECT_EQ(st.permissions, 0640u);
  EXPECT_EQ(st.kind, FileKind::regular);
  EXPECT_EQ(st.size, 1u);
}

}  // namespace
}  // namespace tess::platform
