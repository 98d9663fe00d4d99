// Test support: the fake card of fake_card_fs.cpp (one that claims more than it keeps, or
// that fails its writes) mounted for a test, and unmounted again when the object goes,
// whatever happened in between. Mounting it needs root and /dev/fuse; unavailable_reason()
// says why a machine cannot, for the test to skip with. (TmpfsMount, in library_fixtures.hpp,
// mounts a small genuine file system.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tess::test {

namespace fs = std::filesystem;

struct FakeCardOptions {
  std::uint64_t capacity = 256ull << 20;    // what the card claims
  std::uint64_t keep = 64ull << 20;         // what it really holds
  std::optional<std::uint64_t> fail_after;  // writes fail with EIO after this many bytes
  std::uint64_t flip_every = 0;  // one byte of every this many 4 KiB blocks reads back wrong
};

// The fake card mounted on `dir` (which must exist) for the life of the object: started as
// a child process, waited for until its mount is there, unmounted (fusermount3 -u, else a
// lazy unmount) and its process waited for at the end.
class FakeCardMount {
 public:
  static std::string unavailable_reason();
  FakeCardMount(const fs::path& dir, const FakeCardOptions& options);  // throws on failure
  ~FakeCardMount();
  FakeCardMount(const FakeCardMount&) = delete;
  FakeCardMount& operator=(const FakeCardMount&) = delete;

  // Takes the card away as a reader unplugged: its program is killed, and from then on
  // every call on the mount fails with ENOTCONN until the object goes.
  void pull();

 private:
  void unmount() noexcept;
  fs::path dir_;
  pid_t pid_ = -1;
  bool pulled_ = false;
};

// Whether `dir` is the root of a mount (its device differs from its parent's).
bool is_mount_point(const fs::path& dir);

// A real card: an ext4 image of `mib` MiB made in `work` and loop-mounted at `work`/"card"
// (the kernel's own file system, with its own page cache and journal). pull() takes it away
// as a card pulled from its slot is: a lazy unmount, after which its paths lead into the
// empty mount folder while what was written stays in the image. wait_released() waits until
// the kernel has let go of the image (its last user gone), and mount_again() mounts it anew
// at `work`/"again". Needs root, mkfs.ext4 and loop devices; unavailable_reason() says why a
// machine cannot. Every mount is taken down (lazily) with the object.
class LoopCard {
 public:
  static std::string unavailable_reason();
  LoopCard(const fs::path& work, std::uint64_t mib);  // throws on failure
  ~LoopCard();
  LoopCard(const LoopCard&) = delete;
  LoopCard& operator=(const LoopCard&) = delete;

  const fs::path& root() const { return mounted_; }
  void pull();
  bool wait_released();
  void mount_again();

 private:
  fs::path image_;
  fs::path mounted_;
};

}  // namespace tess::test
