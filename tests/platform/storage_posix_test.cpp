#include "platform/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/test_server.hpp"

namespace tess::platform {
namespace {

constexpr std::size_t MIB = 1 << 20;

std::string read_all(int fd, std::size_t size) {
  std::string data(size, '\0');
  EXPECT_EQ(::pread(fd, data.data(), size, 0), static_cast<ssize_t>(size));
  return data;
}

// A released range reads as zeros and takes no room; the rest and the size stay. Where the
// file system has no holes, nothing changes.
TEST(Storage, ReleaseRangeLeavesAHoleOrNothing) {
  test::TempDir dir;
  const std::string path = (dir.path() / "file").string();
  std::string data(4 * MIB, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(1 + i % 251);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);

  const int err = release_range(fd, MIB, 2 * MIB);
  struct stat after {};
  ASSERT_EQ(::fstat(fd, &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  std::string expected = data;
  if (err == 0) {
    expected.replace(MIB, 2 * MIB, std::string(2 * MIB, '\0'));
    EXPECT_LE(after.st_blocks + 2 * MIB / 512, before.st_blocks);
  } else {
    EXPECT_TRUE(err == EOPNOTSUPP || err == ENOSYS) << err;
    EXPECT_EQ(after.st_blocks, before.st_blocks);
  }
  EXPECT_EQ(read_all(fd, data.size()), expected);
  ::close(fd);

  // A descriptor open only for reading may not change the file.
  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(release_range(fd, 0, MIB), 0);
  EXPECT_EQ(read_all(fd, data.size()), expected);
  ::close(fd);
}

}  // namespace
}  // namespace tess::platform
