// Copies onto real card file systems, mounted for the test: FAT32 through FUSE (which opens
// a file for truncation without truncating it) and ext4 on a loop device. Both need root,
// and the first /dev/fuse; without them the tests skip and say why.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "psp/transfer.hpp"
#include "support/test_server.hpp"

namespace tess::psp::transfer {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + (i >> 12) * 17 + seed) & 0xff);
  }
  return s;
}

// Runs a command; the text of its failure, or "" on success.
std::string run(const std::vector<std::string>& argv) {
  try {
    platform::ProcessResult r = platform::run_process({.argv = argv,
                                                       .output = platform::OutputMode::merged,
                                                       .timeout = std::chrono::seconds(60)});
    if (r.status == 0) return {};
    return argv[0] + " failed (" + std::to_string(r.status) + "): " + r.out;
  } catch (const std::exception& e) {
    return argv[0] + ": " + e.what();
  }
}

enum class Medium { fat32_fuse, ext4_loop };

// A 64 MiB file system image mounted on a folder of its own for the life of the object; it
// is unmounted at the end whatever the test did.
class MountedCard {
 public:
  // Empty, with the reason in `why`, when this machine cannot mount the medium.
  static std::optional<MountedCard> mount(Medium medium, std::string& why) {
    if (::geteuid() != 0) {
      why = "mounting needs root";
      return std::nullopt;
    }
    MountedCard card(medium);
    const std::string img = (card.dir_->path() / "card.img").string();
    const std::string mnt = card.mount_point().string();
    fs::create_directories(mnt);
    if ((why = run({"truncate", "-s", "64M", img})) != "") return std::nullopt;
    if (medium == Medium::fat32_fuse) {
      if (!fs::exists("/dev/fuse")) {
        why = "/dev/fuse is missing";
        return std::nullopt;
      }
      if (!platform::find_program("fusefat") || !platform::find_program("mkfs.vfat")) {
        why = "fusefat and mkfs.vfat are needed (scripts/deps --tests)";
        return std::nullopt;
      }
      if ((why = run({"mkfs.vfat", "-F", "32", img})) != "") return std::nullopt;
      if ((why = run({"fusefat", "-o", "rw+", img, mnt})) != "") return std::nullopt;
    } else {
      if (!platform::find_program("mkfs.ext4")) {
        why = "mkfs.ext4 is needed";
        return std::nullopt;
      }
      if ((why = run({"mkfs.ext4", "-q", "-F", img})) != "") return std::nullopt;
      if ((why = run({"mount", "-o", "loop", img, mnt})) != "") return std::nullopt;
    }
    card.mounted_ = true;
    return card;
  }

  MountedCard(MountedCard&& other) noexcept
      : medium_(other.medium_), dir_(std::move(other.dir_)), mounted_(other.mounted_) {
    other.mounted_ = false;
  }
  MountedCard& operator=(MountedCard&&) = delete;

  ~MountedCard() {
    if (!mounted_) return;
    if (medium_ == Medium::fat32_fuse) {
      run({"fusermount", "-u", mount_point().string()});
    } else {
      run({"umount", mount_point().string()});
    }
  }

  fs::path mount_point() const { return dir_->path() / "mnt"; }

 private:
  explicit MountedCard(Medium medium) : medium_(medium) {}

  Medium medium_;
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();  // the image and mount point
  bool mounted_ = false;
};

class StaleTemporaryFile : public ::testing::TestWithParam<Medium> {};

// A crash leaves "<name>.tstmp" beside a game, larger or smaller than the next copy of it,
// with or without the game already there. The next copy puts the whole source under the
// game's name and leaves no temporary file, whether it is copied alone or as one of a group.
TEST_P(StaleTemporaryFile, NeverHarmsTheNextCopy) {
  std::string why;
  std::optional<MountedCard> card = MountedCard::mount(GetParam(), why);
  if (!card) GTEST_SKIP() << why;

  TempDir local;
  const std::string game = pattern(2 * CHUNK + 3, 1);
  const fs::path src = write_file(local / "Game.iso", game);
  struct Case {
    std::string name;
    std::size_t stale_size;
    bool target_there;
    bool grouped;
  } cases[] = {
      {"larger stale file", 3 * CHUNK, false, false},
      {"smaller stale file", 1000, false, false},
      {"stale file beside an older game", 3 * CHUNK, true, false},
      {"larger stale file, grouped copy", 3 * CHUNK, false, true},
  };
  const fs::path iso = card->mount_point() / "ISO";
  const fs::path target = iso / "Game.iso";
  const fs::path tmp = iso / "Game.iso.tstmp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(iso);
    write_file(tmp, pattern(c.stale_size, 9));
    if (c.target_there) write_file(target, pattern(CHUNK, 5));
    if (c.grouped) {
      copy_files({{src, target}});
    } else {
      copy_file(src, target, nullptr, true);
    }
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), game.size());
    EXPECT_TRUE(read_file(target) == game) << "the game on the card is not the source";
    EXPECT_FALSE(fs::exists(tmp));
  }
}

std::string medium_name(const ::testing::TestParamInfo<Medium>& p) {
  return p.param == Medium::fat32_fuse ? "Fat32Fuse" : "Ext4Loop";
}

INSTANTIATE_TEST_SUITE_P(Cards, StaleTemporaryFile,
                         ::testing::Values(Medium::fat32_fuse, Medium::ext4_loop), medium_name);

}  // namespace
}  // namespace tess::psp::transfer
