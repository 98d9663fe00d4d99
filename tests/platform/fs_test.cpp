#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_server.hpp"

namespace tess::platform {
namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(Fs, ReadFileReturnsTheWholeFile) {
  test::TempDir tmp;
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
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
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

}  // namespace
}  // namespace tess::platform
