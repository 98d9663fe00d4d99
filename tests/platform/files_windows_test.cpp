// The file layer on Windows, through Windows' own calls: wide long paths with letters beyond
// ASCII and spaces, the errors Windows gives mapped onto the program's, renames over a file,
// folder listings and trees, holes, and the folder helpers built on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/file_read.hpp"
#include "platform/folder.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"
#include "platform/utf16.hpp"

namespace tess::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder with a name beyond ASCII and with spaces under the temporary folder,
// removed with what it holds (through remove_tree, which the tests below rely on too).
class WindowsFiles : public ::testing::Test {
 protected:
  // A number from random_device goes into the name, so runs that share the temporary folder do not
  // meet.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           path_from_utf8("Tessarine Spiele \xC3\x9C" + std::to_string(rd()));
    make_folder(dir_);
  }
  // The folder goes with everything in it, also after a failed test.
  void TearDown() override { remove_tree(dir_); }
  // UTF-8 names pass through path_from_utf8, so letters beyond ASCII reach Windows as wide
  // characters.
  fs::path at(const std::string& utf8) const { return dir_ / path_from_utf8(utf8); }

  fs::path dir_;
};

const std::string GAME =
    "\xC3\x9Cn\xC3\xAF"
    "code Game (Europe).iso";  // Ünïcode Game (Europe).iso

TEST_F(WindowsFiles, NonAsciiPathsGoThroughWriteRenameListAndRead) {
  // Three aligned units plus 17 bytes, so the file ends off an alignment boundary.
  const std::string data(3 * IO_ALIGNMENT + 17, 'x');
  {
    OutputFile out(at("sub folder/" + GAME + ".part"));  // its folder is made on the way
    out.append(data.substr(0, 100));
    out.append(data.substr(100));
    // Overwrites the first four bytes after both appends, which is why the expected content
    // replaces them.
    out.write_at(0, "HEAD");
    out.stream_to_medium(0);
    out.sync();
    out.close();
  }
  // The target already holds "old", so rename_into_place has to replace an existing file.
  write_file(at("sub folder/" + GAME), "old");
  rename_into_place(at("sub folder/" + GAME + ".part"), at("sub folder/" + GAME));

  std::string expected = data;
  expected.replace(0, 4, "HEAD");
  EXPECT_EQ(read_file(at("sub folder/" + GAME)), expected);
  EXPECT_EQ(file_stamp(at("sub folder/" + GAME)).size, expected.size());

  InputFile in(at("sub folder/" + GAME));
  // The buffer is 10 bytes longer than the file. The count read resizes it, so the comparison also
  // checks that read stops at the end.
  std::string back(expected.size() + 10, '\0');
  back.resize(in.read(back.data(), back.size()));
  EXPECT_EQ(back, expected);

  Folder folder = Folder::open(at("sub folder"));
  // Only the final name is listed: the ".part" file is gone after the rename.
  EXPECT_EQ(folder.names(), std::vector<std::string>{GAME});
  EXPECT_EQ(folder.status(GAME, Links::follow).kind, FileKind::regular);

  const auto files = tree_files(dir_);
  ASSERT_EQ(files.size(), 1u);
  // Relative paths come back with "/" between parts on Windows too.
  EXPECT_EQ(files[0].rel, "sub folder/" + GAME);
  EXPECT_EQ(files[0].size, expected.size());

  const auto entries = list_folder(dir_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "sub folder");
  EXPECT_EQ(entries[0].kind, EntryKind::folder);
  EXPECT_EQ(device_of(dir_), device_of(at("sub folder/" + GAME)));
  EXPECT_TRUE(modified_time(at("sub folder/" + GAME)).has_value());
}

TEST_F(WindowsFiles, WindowsErrorsMeanWhatTheProgramExpects) {
  std::error_code ec;
  // This overload reports through ec instead of throwing, and is_not_found accepts Windows'
  // missing-file code.
  File::open(at("missing"), {}, ec);
  EXPECT_TRUE(is_not_found(ec)) << ec.message();
  EXPECT_THROW(File::open(at("no folder/missing")), NotFound);
  EXPECT_THROW(read_file(at("missing")), NotFound);

  write_file(at(GAME), "x");
  File::open(at(GAME), {.access = Access::write, .create = Create::exclusive}, ec);
  EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
  make_folder(at(GAME), ec);
  EXPECT_EQ(ec, std::errc::file_exists) << ec.message();

  make_folder(at("folder"));
  write_file(at("folder/inner"), "x");
  // Opening a folder as a file gives is_a_directory, and removing a folder that holds a file gives
  // directory_not_empty.
  File::open(at("folder"), {}, ec);
  EXPECT_EQ(ec, std::errc::is_a_directory) << ec.message();
  remove_empty_folder(at("folder"), ec);
  EXPECT_EQ(ec, std::errc::directory_not_empty) << ec.message();
  remove_file(at("folder"), ec);
  EXPECT_TRUE(ec) << "a folder is no file";

  // A NUL names nothing.
  EXPECT_FALSE(platform::exists(at(std::string("a\0b", 3))));
  EXPECT_THROW(make_dirs(at(std::string("a\0b", 3))), NotFound);
}

TEST_F(WindowsFiles, StatusTimesPermissionsAndRemoval) {
  write_file(at(GAME), "12345");
  File f = File::open(at(GAME), {.access = Access::read_write});
  // The nanoseconds are a multiple of 100, the resolution of Windows file times, so they can read
  // back exactly.
  const FileTime when{1'500'000'000, 123'456'700};
  std::error_code ec;
  f.set_times(when, when, ec);
  ASSERT_FALSE(ec) << ec.message();
  f.set_permissions(0444, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Status is taken before close. With 0444 only the write bits are checked, since they are what
  // Windows keeps.
  const FileStatus st = f.status();
  f.close();
  EXPECT_EQ(st.kind, FileKind::regular);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.modified.seconds, when.seconds);
  EXPECT_EQ(st.modified.nanoseconds, when.nanoseconds);
  EXPECT_EQ(st.permissions & 0222, 0u);
  EXPECT_EQ(file_status(dir_).kind, FileKind::folder);

  // A read-only file is removed as on POSIX hosts, with the folders above it.
  make_folder(at("tree"));
  make_folder(at("tree/deeper"));
  write_file(at("tree/deeper/" + GAME), "x");
  // Makes the copy read-only too, so remove_tree has to remove a read-only file.
  copy_attributes(st, at("tree/deeper/" + GAME));
  EXPECT_EQ(file_status(at("tree/deeper/" + GAME)).permissions & 0222, 0u);
  remove_tree(at("tree"));
  EXPECT_FALSE(platform::exists(at("tree")));
  // A second removal of a tree that is already gone returns without error.
  remove_tree(at("tree"));  // nothing there is no failure
}

TEST_F(WindowsFiles, ReleasedRangeReadsAsZerosOrNothingChanged) {
  std::string data(4 * IO_ALIGNMENT, '\0');
  // Bytes run from 1 to 251 and are never zero, so a released range shows as zeros.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(1 + i % 251);
  write_file(at(GAME), data);
  File f = File::open(at(GAME), {.access = Access::read_write});
  std::error_code ec;
  // Releases the middle two units. If the file system refuses, only operation_not_supported is
  // accepted and the content must be unchanged.
  f.release_range(IO_ALIGNMENT, 2 * IO_ALIGNMENT, ec);
  std::string expected = data;
  if (!ec) {
    expected.replace(IO_ALIGNMENT, 2 * IO_ALIGNMENT, std::string(2 * IO_ALIGNMENT, '\0'));
  } else {
    EXPECT_EQ(ec, std::errc::operation_not_supported) << ec.message();
  }
  std::string back(data.size(), '\0');
  EXPECT_EQ(f.read_at(0, back.data(), back.size()), data.size());
  EXPECT_EQ(back, expected);
  // Releasing a range never shrinks the file.
  EXPECT_EQ(f.status().size, data.size());

  File reader = File::open(at(GAME));
  reader.release_range(0, IO_ALIGNMENT, ec);
  EXPECT_TRUE(ec) << "a file open for reading may not change";
}

TEST_F(WindowsFiles, DirectTransfersFallBackToTheCache) {
  File f = File::open(
      at(GAME),
      {.access = Access::read_write, .create = Create::exclusive, .caching = Caching::direct});
  IoBuffer buf = io_buffer(IO_ALIGNMENT);
  std::fill_n(buf.get(), IO_ALIGNMENT, 'a');
  f.write_all(buf.get(), IO_ALIGNMENT);
  // Four bytes are not a whole sector, so this write goes through the cache while the earlier one
  // may be direct.
  f.write_all("tail", 4);  // not a multiple of the sector: done through the cache
  f.sync();
  std::string back(IO_ALIGNMENT + 4, '\0');
  EXPECT_EQ(f.read_at(0, back.data(), back.size()), back.size());
  EXPECT_EQ(back, std::string(IO_ALIGNMENT, 'a') + "tail");
}

TEST_F(WindowsFiles, RenamesReplaceFilesAndEmptyFolders) {
  write_file(at("a"), "A");
  write_file(at("b"), "B");
  // rename_over replaces b, and a no longer exists.
  rename_over(at("a"), at("b"));
  EXPECT_EQ(read_file(at("b")), "A");
  EXPECT_FALSE(platform::exists(at("a")));

  make_folder(at("from"));
  write_file(at("from/x"), "x");
  make_folder(at("to"));
  // The moved folder replaces the existing empty folder "to".
  rename_path(at("from"), at("to"));
  EXPECT_EQ(read_file(at("to/x")), "x");
  // Exchanging a folder with a file returns false here and leaves b as it was.
  EXPECT_FALSE(exchange_paths(at("to"), at("b")));
  EXPECT_EQ(read_file(at("b")), "A");

  // The folder's file system reports some capacity and no more available space than that.
  const Space space = file_system_space(dir_);
  EXPECT_GT(space.capacity, 0u);
  EXPECT_LE(space.available, space.capacity);
  EXPECT_FALSE(home_dir().empty());
}

}  // namespace
}  // namespace tess::platform
