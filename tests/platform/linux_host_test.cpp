#include "platform/linux_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"
#include "support/fake_tools.hpp"
#include "support/fake_volume_host.hpp"
#include "support/test_server.hpp"

namespace tess::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- mountinfo ----

TEST(Mountinfo, ParsesEveryField) {
  // The fields before the lone dash belong to the mount itself, and those after it are the file
  // system type, source and super options. The optional tags shared:59 and master:2 lie between
  // the two groups and are not part of any field that is checked.
  auto m = parse_mountinfo_line(
      "36 35 8:17 / /media/ann/CARD rw,nosuid,nodev,relatime shared:59 master:2 - vfat "
      "/dev/sdb1 rw,fmask=0022,dmask=0022,codepage=437");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->major, 8u);
  EXPECT_EQ(m->minor, 17u);
  EXPECT_EQ(m->root, "/");
  EXPECT_EQ(m->mount_point, "/media/ann/CARD");
  EXPECT_EQ(m->options, "rw,nosuid,nodev,relatime");
  EXPECT_EQ(m->fs_type, "vfat");
  EXPECT_EQ(m->source, "/dev/sdb1");
  EXPECT_EQ(m->super_options, "rw,fmask=0022,dmask=0022,codepage=437");
}

TEST(Mountinfo, LinesOfEveryKind) {
  struct Case {
    const char* line;
    const char* mount_point;  // nullptr: not a line
    const char* root;
    const char* type;
    const char* source;
  } cases[] = {
      // No optional fields at all.
      {"22 1 0:21 / /proc rw - proc proc rw", "/proc", "/", "proc", "proc"},
      // Spaces, a tab and a backslash in the mount point, escaped by the kernel.
      {"90 29 8:33 / /media/ann/MY\\040PSP\\040CARD rw shared:1 - exfat /dev/sdc1 rw",
       "/media/ann/MY PSP CARD", "/", "exfat", "/dev/sdc1"},
      {"91 29 8:34 / /run/media/ann/a\\011b\\134c rw - vfat /dev/sdc2 rw", "/run/media/ann/a\tb\\c",
       "/", "vfat", "/dev/sdc2"},
      // A FUSE mount of a block device, and one of an image file named by the tool.
      {"92 29 8:49 / /media/ann/WIN rw,nosuid,nodev,relatime shared:2 - fuseblk /dev/sdd1 "
       "rw,user_id=0,group_id=0,allow_other,blksize=4096",
       "/media/ann/WIN", "/", "fuseblk", "/dev/sdd1"},
      {"93 29 0:52 / /media/ann/IMG rw,nosuid,nodev - fuse.fusefat /tmp/card\\040one.img "
       "rw,user_id=0",
       "/media/ann/IMG", "/", "fuse.fusefat", "/tmp/card one.img"},
      // A bind mount shows the folder it binds as its root.
      {"94 29 8:2 /home/ann/games /media/ann/games rw,relatime - ext4 /dev/sda2 rw",
       "/media/ann/games", "/home/ann/games", "ext4", "/dev/sda2"},
      // Not mountinfo lines.
      {"", nullptr, nullptr, nullptr, nullptr},
      {"36 35 8:17 / /media/x rw shared:1 vfat /dev/sdb1 rw", nullptr, nullptr, nullptr, nullptr},
      {"36 35 817 / /media/x rw - vfat /dev/sdb1 rw", nullptr, nullptr, nullptr, nullptr},
      {"x 35 8:17 / /media/x rw - vfat /dev/sdb1 rw", nullptr, nullptr, nullptr, nullptr},
      {"36 35 8:17 / /media/x rw -", nullptr, nullptr, nullptr, nullptr},
  };
  // A case whose mount_point is null must parse to nothing. These are an empty line, a line
  // without the dash separator, a device number without its colon, a non-numeric first field, and
  // a line that ends at the dash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = parse_mountinfo_line(c.line);
    if (!c.mount_point) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->mount_point, c.mount_point);
    EXPECT_EQ(m->root, c.root);
    EXPECT_EQ(m->fs_type, c.type);
    EXPECT_EQ(m->source, c.source);
  }
}

// Only a backslash followed by exactly three octal digits whose value fits in a byte is replaced.
// A hex form, 400 and a two-digit escape at the end of the text stay as written, while a name
// escaped byte by byte is rebuilt as those raw bytes.
TEST(Mountinfo, UnescapesOnlyOctalEscapes) {
  EXPECT_EQ(unescape_mount_field("a\\040b"), "a b");
  EXPECT_EQ(unescape_mount_field("\\012\\134"), "\n\\");
  EXPECT_EQ(unescape_mount_field("a\\x40"), "a\\x40");
  EXPECT_EQ(unescape_mount_field("a\\400"), "a\\400");  // beyond a byte
  EXPECT_EQ(unescape_mount_field("end\\04"), "end\\04");
  EXPECT_EQ(unescape_mount_field("caf\\303\\251"), "caf\xc3\xa9");
}

TEST(Mountinfo, WholeFileSkipsBrokenLines) {
  // Lines are split on line breaks and a final line without one is still read; a line that does
  // not parse is dropped rather than failing the whole file.
  auto all = parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "garbage\n"
      "2 1 8:17 / /media/ann/CARD rw - vfat /dev/sdb1 rw");  // no final line break
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].mount_point, "/");
  EXPECT_EQ(all[1].mount_point, "/media/ann/CARD");
}

// ---- boot sectors ----

struct Bpb {
  // Field values for one boot sector; each case starts from these defaults and overrides only what
  // it needs through designated initializers, so FAT32 below is the defaults plus a total and a
  // table size.
  const char* oem = "mkfs.fat";
  unsigned bytes_per_sector = 512;
  unsigned per_cluster = 8;
  unsigned reserved = 32;
  unsigned fats = 2;
  unsigned root_entries = 0;
  unsigned total16 = 0;
  unsigned fat16 = 0;
  unsigned total32 = 0;
  unsigned fat32 = 0;
  bool signature = true;
};

// Builds a 512-byte sector from b: filled with zeros, a fixed first byte, up to eight bytes of the
// oem name from offset 3, and each numeric field little-endian at its offset. The two signature
// bytes at the end are written only when signature is set.
std::string sector(const Bpb& b) {
  std::string s(512, '\0');
  // put16 stores the low byte first, so 512 at offset 11 becomes bytes 0 and 2; put32 stores two
  // such halves, the low half first.
  auto put16 = [&](std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>((v >> 8) & 0xff);
  };
  auto put32 = [&](std::size_t at, unsigned v) {
    put16(at, v & 0xffff);
    put16(at + 2, v >> 16);
  };
  s[0] = '\xeb';
  // The length is capped at eight, so a longer name is cut and a shorter one leaves the rest zero;
  // no terminating NUL is written.
  std::memcpy(&s[3], b.oem, std::min<std::size_t>(8, std::strlen(b.oem)));
  put16(11, b.bytes_per_sector);
  s[13] = static_cast<char>(b.per_cluster);
  put16(14, b.reserved);
  s[16] = static_cast<char>(b.fats);
  put16(17, b.root_entries);
  put16(19, b.total16);
  put16(22, b.fat16);
  put32(32, b.total32);
  put32(36, b.fat32);
  if (b.signature) {
    s[510] = '\x55';
    s[511] = '\xaa';
  }
  return s;
}

const Bpb FAT32{.total32 = 1'000'000, .fat32 = 1000};
const Bpb FAT16{
    .per_cluster = 4, .reserved = 1, .root_entries = 512, .fat16 = 200, .total32 = 200'000};
const Bpb FAT12{.per_cluster = 1, .reserved = 1, .root_entries = 224, .total16 = 2880, .fat16 = 9};

TEST(BootSector, NamesTheFileSystem) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> name;
  } cases[] = {
      {"FAT32", sector(FAT32), "FAT32"},
      {"FAT16", sector(FAT16), "FAT16"},
      {"FAT12", sector(FAT12), "FAT12"},
      {"exFAT", sector({.oem = "EXFAT   ", .bytes_per_sector = 0, .signature = true}), "exFAT"},
      {"NTFS", sector({.oem = "NTFS    ", .per_cluster = 8, .reserved = 0}), "NTFS"},
      {"zeros", std::string(512, '\0'), std::nullopt},
      {"too short", sector(FAT32).substr(0, 100), std::nullopt},
      {"no signature", sector({.total32 = 1'000'000, .fat32 = 1000, .signature = false}),
       std::nullopt},
      {"odd sector size", sector({.bytes_per_sector = 333, .total32 = 1'000'000, .fat32 = 1000}),
       std::nullopt},
      {"no FAT", sector({.total32 = 1'000'000}), std::nullopt},
      {"clusters past the end",
       sector({.per_cluster = 4, .reserved = 1, .root_entries = 512, .total16 = 100, .fat16 = 200}),
       std::nullopt},
  };
  // In the last case the sector has only 100 sectors in total, while one reserved sector and two
  // tables of 200 sectors already need 401, so no name is expected. A sector of zeros, one cut to
  // 100 bytes, a missing signature, a sector size of 333 and a zero table size also give none.
  for (const auto& c : cases) {
    EXPECT_EQ(fs_name_from_boot_sector(c.bytes), c.name) << c.what;
  }
}

// Expected names: a detail that names FAT12, FAT16 or FAT32, in either case, wins, and a vfat or
// fusefat without detail is plain FAT. The exfat and ntfs forms map to exFAT and NTFS, and any
// other type, such as ext4, fuse.sshfs or a bare fuseblk, comes back as given.
TEST(UserFsName, KnownNamesElseTheKernels) {
  struct Case {
    const char* type;
    const char* detail;
    const char* name;
  } cases[] = {
      {"vfat", "FAT32", "FAT32"},
      {"vfat", "FAT16", "FAT16"},
      {"vfat", "", "FAT"},
      {"msdos", "fat12", "FAT12"},
      {"exfat", "", "exFAT"},
      {"ntfs3", "", "NTFS"},
      {"ntfs", "", "NTFS"},
      {"fuseblk", "NTFS", "NTFS"},
      {"fuseblk", "exfat", "exFAT"},
      {"fuseblk", "", "fuseblk"},
      {"fuse.fusefat", "FAT32", "FAT32"},
      {"fuse.fusefat", "", "FAT"},
      {"fuse.exfat", "", "exFAT"},
      {"fuse.ntfs-3g", "", "NTFS"},
      {"fuse.sshfs", "", "fuse.sshfs"},
      {"ext4", "", "ext4"},
      {"btrfs", "", "btrfs"},
      {"fuseblk", "vfat", "FAT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_fs_name(c.type, c.detail), c.name) << c.type << " " << c.detail;
  }
}

// ---- the host over a mountinfo file of the test's own ----

class LinuxHostTest : public ::testing::Test {
 protected:
  // No /Volumes folder by default, so only mountinfo decides the candidates unless a test turns it
  // on.
  LinuxHostTest() { files_.mount_dir_exists = false; }

  // Writes the mountinfo text into the temporary folder and points the host at it, filling in the
  // user when the options leave it unset, so each test sees only the mounts it wrote.
  LinuxHost host(const std::string& mountinfo, LinuxHostOptions options = {}) {
    test::write_file(dir_ / "mountinfo", mountinfo);
    options.mountinfo_path = (dir_ / "mountinfo").string();
    if (!options.user) options.user = "ann";
    return LinuxHost(files_, options);
  }

  static std::vector<std::string> points(const std::vector<MountCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(c.mount_point);
    return out;
  }

  test::TempDir dir_;
  test::FakeVolumeHost files_;
};

TEST_F(LinuxHostTest, CandidatesAreWholeUserMountsOnly) {
  LinuxHost h = host(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "22 21 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "23 21 0:5 / /proc rw - proc proc rw\n"
      "24 21 0:30 / /media/ann/RAM rw - tmpfs tmpfs rw\n"
      "25 21 7:0 / /media/ann/snapped ro - squashfs /dev/loop0 ro\n"
      "26 21 8:17 / /media/ann/PSP\\040CARD rw - vfat /dev/sdb1 rw\n"
      "27 21 8:33 / /media/USB rw - exfat /dev/sdc1 rw\n"
      "28 21 8:49 / /run/media/ann/WIN rw - fuseblk /dev/sdd1 rw\n"
      "29 21 8:65 / /media/bob/THEIRS rw - vfat /dev/sde1 rw\n"
      "30 21 8:2 /ann/games /media/ann/games rw - ext4 /dev/sda2 rw\n"  // a bound folder
      "31 21 8:81 / /media/ann/deep/er rw - vfat /dev/sdf1 rw\n"
      "32 21 8:97 / /mnt/CARD rw - vfat /dev/sdg1 rw\n"
      "33 21 8:113 / /media/ann/OLD rw - vfat /dev/sdh1 rw\n"
      "34 33 8:114 / /media/ann/OLD rw - vfat /dev/sdh2 rw\n"   // mounted over the one before
      "35 21 8:17 / /media/ann/again rw - vfat /dev/sdb1 rw\n"  // the same card twice
      "36 21 0:60 / /run/media/ann/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n");
  auto candidates = h.mount_candidates();
  // Kept: a card right under the user's media folder, one right under /media, one under the user's
  // /run/media folder, and the mount stacked last over OLD, with its device sdh2. Dropped: system
  // paths, proc, tmpfs, squashfs, another user's folder, a bind mount whose root is not /, a
  // deeper folder, /mnt, a second mount of a device already listed, and the gvfs FUSE mount.
  EXPECT_EQ(points(candidates), (std::vector<std::string>{"/media/ann/PSP CARD", "/media/USB",
                                                          "/run/media/ann/WIN", "/media/ann/OLD"}));
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0].device, "/dev/sdb1");
  EXPECT_EQ(candidates[0].fs_type, "vfat");
  EXPECT_EQ(candidates[3].device, "/dev/sdh2");
  // Choosing candidates must start no external tool.
  EXPECT_TRUE(files_.runs.empty());
}

TEST_F(LinuxHostTest, VolumesFolderJoinsWhereItExists) {
  files_.mount_dir_exists = true;
  files_.add("CARD");
  LinuxHost h = host("26 21 8:17 / /media/ann/SD rw - vfat /dev/sdb1 rw\n");
  // Entries of /Volumes come first, then the mountinfo candidates; a failure to list /Volumes is
  // thrown as Error rather than ignored.
  EXPECT_EQ(points(h.mount_candidates()),
            (std::vector<std::string>{"/Volumes/CARD", "/media/ann/SD"}));
  files_.list_failure = "Permission denied: '/Volumes'";
  EXPECT_THROW(h.mount_candidates(), Error);
}

TEST_F(LinuxHostTest, UnreadableMountinfoGivesNoMounts) {
  // The mountinfo path does not exist; the host is still built, and it then reports neither
  // candidates nor a file-system name.
  LinuxHost h(files_, {.mountinfo_path = (dir_ / "absent").string(), .user = "ann"});
  files_.mount_dir_exists = false;
  EXPECT_TRUE(h.mount_candidates().empty());
  EXPECT_EQ(h.fs_name("/media/ann/SD"), std::nullopt);
}

TEST_F(LinuxHostTest, FileSystemNamesFromTheFileSystemItself) {
  test::write_file(dir_ / "fat32.img", sector(FAT32));
  test::write_file(dir_ / "fat16 image", sector(FAT16));
  test::write_file(dir_ / "ntfs.img", sector({.oem = "NTFS    "}));
  // Mountinfo writes a space in a path as backslash 040, so the image path that holds a space is
  // escaped the same way.
  auto escaped = [](std::string path) {
    for (std::size_t at; (at = path.find(' ')) != std::string::npos;) path.replace(at, 1, "\\040");
    return path;
  };
  LinuxHost h = host(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 21 7:1 / /media/ann/A rw - vfat " +
      (dir_ / "fat32.img").string() +
      " rw\n"
      "41 21 0:50 / /media/ann/B rw - fuse.fusefat " +
      escaped((dir_ / "fat16 image").string()) +
      " rw\n"
      "42 21 0:51 / /media/ann/C rw - fuseblk " +
      (dir_ / "ntfs.img").string() +
      " rw\n"
      "43 21 8:33 / /media/ann/D rw - ext4 /dev/sdc1 rw\n"
      "44 21 8:34 / /media/ann/E rw - exfat /dev/sdc2 rw\n"
      "45 21 0:52 / /media/ann/F rw - fuse.sshfs me@host: rw\n");
  // Readable image files are named from their boot sectors, even under a FUSE type. A path is
  // named by the mount that holds it, with a trailing slash or a deeper folder alike; the ext4,
  // exfat and sshfs mounts get the names of their kernel types.
  EXPECT_EQ(h.fs_name("/media/ann/A"), "FAT32");
  EXPECT_EQ(h.fs_name("/media/ann/A/"), "FAT32");
  EXPECT_EQ(h.fs_name("/media/ann/A/PSP/GAME"), "FAT32");  // the mount that holds it
  EXPECT_EQ(h.fs_name("/media/ann/B"), "FAT16");
  EXPECT_EQ(h.fs_name("/media/ann/C"), "NTFS");
  EXPECT_EQ(h.fs_name("/media/ann/D"), "ext4");
  EXPECT_EQ(h.fs_name("/media/ann/E"), "exFAT");
  EXPECT_EQ(h.fs_name("/media/ann/F"), "fuse.sshfs");
  EXPECT_EQ(h.fs_name("/srv/anything"), "ext4");  // on the root file system
}

TEST_F(LinuxHostTest, UnreadableDeviceIsNamedByLsblk) {
  // A device the user may not read: lsblk answers from what the system recorded.
  struct Case {
    const char* type;
    const char* lsblk;
    const char* name;
  } cases[] = {
      {"vfat", "exit 0\nvfat   FAT32\n", "FAT32"},
      {"vfat", "exit 0\nvfat\n", "FAT"},
      {"vfat", "exit 32\n", "FAT"},
      {"fuseblk", "exit 0\nexfat  1.0\n", "exFAT"},
      {"fuseblk", "exit 0\nntfs\n", "NTFS"},
      {"fuseblk", "exit 0\n", "fuseblk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lsblk);
    files_.runs.clear();
    std::string body = c.lsblk;
    // Each lsblk body starts with an exit line: for exit 32 the status text is exit 32, substr(5)
    // leaves 32, and stoi gives the status the fake run returns; the lines after it become its
    // output.
    std::string status = body.substr(0, body.find('\n'));
    std::string out = body.substr(body.find('\n') + 1);
    // The lambda captures status and out by reference, which stays valid because the host runs
    // within the same loop round.
    files_.on_run = [&](const ProcessOptions&) {
      return ProcessResult{.status = std::stoi(status.substr(5)), .out = out};
    };
    // The device path does not exist, so the name must come from the single lsblk run checked
    // below.
    LinuxHost h = host(std::string("50 1 8:17 / /media/ann/SD rw - ") + c.type +
                       " /dev/tess-absent-device rw\n");
    EXPECT_EQ(h.fs_name("/media/ann/SD"), c.name);
    ASSERT_EQ(files_.runs.size(), 1u);
    EXPECT_EQ(files_.runs[0].argv, (std::vector<std::string>{"lsblk", "-no", "FSTYPE,FSVER",
                                                             "/dev/tess-absent-device"}));
  }
  // No lsblk at all: the kernel's word.
  files_.on_run = nullptr;
  LinuxHost h = host("50 1 8:17 / /media/ann/SD rw - vfat /dev/tess-absent-device rw\n");
  EXPECT_EQ(h.fs_name("/media/ann/SD"), "FAT");
}

// ---- eject, through stand-in tools on PATH ----

// Tools that append their name and arguments to a shared log, one run per line.
class EjectTest : public ::testing::Test {
 protected:
  // Each script first appends its name and every argument, in brackets, to the log, then a line
  // break, then runs body. A run of udisksctl unmount -b /dev/sdz1 logs udisksctl [unmount] [-b]
  // [/dev/sdz1].
  void tool(const std::string& name, const std::string& body) {
    test::write_script(bin_ / name, "printf '%s' '" + name + "' >> '" + log() +
                                        "'\nfor a in \"$@\"; do printf ' [%s]' \"$a\" >> '" +
                                        log() + "'; done\necho >> '" + log() + "'\n" + body);
  }
  std::string log() const { return (bin_ / "runs.log").string(); }
  std::string runs() const { return fs::exists(log()) ? test::read_file(log()) : std::string(); }
  // Every eject builds a fresh host over a mountinfo with one vfat card on /dev/sdz1 at the CARD
  // folder; its tools are looked up through the PATH set below.
  EjectAnswer eject(const std::string& path = "/media/ann/CARD") {
    test::write_file(dir_ / "mountinfo", "26 21 8:17 / /media/ann/CARD rw - vfat /dev/sdz1 rw\n");
    return LinuxHost(real_volume_host(),
                     {.mountinfo_path = (dir_ / "mountinfo").string(), .user = "ann"})
        .eject(path);
  }

  test::TempDir dir_;
  test::TempDir bin_;
  test::ScopedEnv path_{"PATH", bin_.path().string()};  // only the test's tools
};

TEST_F(EjectTest, UdisksUnmountsThenPowersOff) {
  tool("udisksctl", "exit 0\n");
  tool("umount", "exit 0\n");
  // A trailing slash still matches the card's mount, and udisksctl is given the device, first to
  // unmount and then to power off.
  EjectAnswer a = eject("/media/ann/CARD/");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.message, "Ejected — safe to remove.");
  EXPECT_EQ(runs(),
            "udisksctl [unmount] [-b] [/dev/sdz1]\nudisksctl [power-off] [-b] [/dev/sdz1]\n");
}

TEST_F(EjectTest, DriveThatCannotPowerOffIsStillEjected) {
  tool("udisksctl",
       "[ \"$1\" = power-off ] && { echo 'Error powering off drive: not supported' >&2; exit 1; }\n"
       "exit 0\n");
  // A failed power-off after a good unmount still counts as ejected, with the same message.
  EjectAnswer a = eject();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.message, "Ejected — safe to remove.");
}

TEST_F(EjectTest, BusyCardSaysWhatToDo) {
  tool("udisksctl",
       "echo 'Error unmounting /dev/sdz1: GDBus.Error:org.freedesktop.UDisks2.Error.DeviceBusy: "
       "target is busy.' >&2\nexit 1\n");
  // A busy error keeps the tool's message, appends advice and stops before any power-off.
  EjectAnswer a = eject();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message,
            "Error unmounting /dev/sdz1: GDBus.Error:org.freedesktop.UDisks2.Error.DeviceBusy: "
            "target is busy — close any window or program using the card, then try again");
  EXPECT_EQ(runs(), "udisksctl [unmount] [-b] [/dev/sdz1]\n");  // no power-off
}

TEST_F(EjectTest, WithoutUdisksUmountTheMountPoint) {
  struct Case {
    const char* umount;
    const char* gio;  // nullptr: not installed
    bool ok;
    const char* message;
    const char* runs;
  } cases[] = {
      {"exit 0", nullptr, true, "Ejected — safe to remove.", "umount [/media/ann/CARD]\n"},
      {"echo 'umount: /media/ann/CARD: target is busy.' >&2; exit 32", "exit 0", false,
       "umount: /media/ann/CARD: target is busy — close any window or program using the card, "
       "then try again",
       "umount [/media/ann/CARD]\n"},
      {"echo 'umount: /media/ann/CARD: must be superuser to unmount.' >&2; exit 32", "exit 0", true,
       "Ejected — safe to remove.",
       "umount [/media/ann/CARD]\ngio [mount] [-u] [/media/ann/CARD]\n"},
      {"echo 'umount: /media/ann/CARD: must be superuser to unmount.' >&2; exit 32", nullptr, false,
       "umount: /media/ann/CARD: must be superuser to unmount.", "umount [/media/ann/CARD]\n"},
      {"exit 1", "echo 'gio: not mounted' >&2; exit 2", false, "gio: not mounted",
       "umount [/media/ann/CARD]\ngio [mount] [-u] [/media/ann/CARD]\n"},
      {"exit 1", nullptr, false, "Could not eject", "umount [/media/ann/CARD]\n"},
  };
  // Each round starts with an empty log and no gio, so only the case's own tools exist. A failed
  // umount is followed by gio mount -u when gio is installed, except when the card is busy. The
  // message is then the last tool's error text, or Could not eject when it printed none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umount);
    fs::remove(log());
    fs::remove(bin_ / "gio");
    tool("umount", std::string(c.umount) + "\n");
    if (c.gio) tool("gio", std::string(c.gio) + "\n");
    EjectAnswer a = eject();
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.message, c.message);
    EXPECT_EQ(runs(), c.runs);
  }
}

TEST_F(EjectTest, NoToolAtAll) {
  EjectAnswer a = eject();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message, "No tool to eject with: udisksctl, umount or gio");
  // eject_tool names the preferred tool found on PATH, udisksctl over umount, and nothing when
  // neither is there.
  EXPECT_EQ(LinuxHost().eject_tool(), std::nullopt);
  tool("umount", "exit 0\n");
  EXPECT_EQ(LinuxHost().eject_tool(), "umount");
  tool("udisksctl", "exit 0\n");
  EXPECT_EQ(LinuxHost().eject_tool(), "udisksctl");
}

TEST_F(EjectTest, CardThatIsNoMountUsesUmount) {
  // Without a device to name, udisksctl cannot help; umount gets the folder.
  tool("udisksctl", "exit 0\n");
  tool("umount", "exit 0\n");
  EXPECT_TRUE(eject("/media/ann/OTHER").ok);
  EXPECT_EQ(runs(), "umount [/media/ann/OTHER]\n");
}

// ---- choosers ----

class ChooserTest : public ::testing::Test {
 protected:
  // The environment has a display through DISPLAY only, no Wayland, only the fake tools on PATH,
  // and a temporary HOME, which kdialog gets as its start folder.
  test::FakeTools tools_;
  test::ScopedEnv path_{"PATH", tools_.dir().string()};
  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  test::ScopedEnv display_{"DISPLAY", ":7"};
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(ChooserTest, ZenityWithTheTitle) {
  tools_.install("zenity", "echo '/home/ann/My Games/'\n");
  tools_.install("kdialog", "exit 0\n");
  LinuxHost host;
  EXPECT_TRUE(host.has_native_choosers());
  // The title is passed as one argument, quotes included; a chosen folder loses its trailing
  // slash, while a chosen file is returned as printed.
  EXPECT_EQ(host.choose_folder("Pick \"the\" folder"), "/home/ann/My Games");
  EXPECT_EQ(tools_.args("zenity"), (std::vector<std::string>{"--file-selection", "--directory",
                                                             "--title", "Pick \"the\" folder"}));
  EXPECT_EQ(host.choose_file("Converter"), "/home/ann/My Games/");
  EXPECT_EQ(tools_.args("zenity"),
            (std::vector<std::string>{"--file-selection", "--title", "Converter"}));
  // zenity is preferred, so kdialog never runs when both are installed.
  EXPECT_FALSE(tools_.ran("kdialog"));
}

TEST_F(ChooserTest, KdialogWhereThereIsNoZenity) {
  tools_.install("kdialog", "echo /\n");
  LinuxHost host;
  EXPECT_TRUE(host.has_native_choosers());
  EXPECT_EQ(host.choose_folder("Library"), "/");
  EXPECT_EQ(tools_.args("kdialog"),
            (std::vector<std::string>{"--getexistingdirectory", home_.path().string(), "--title",
                                      "Library"}));
  EXPECT_EQ(host.choose_file("Converter"), "/");
  EXPECT_EQ(tools_.args("kdialog"),
            (std::vector<std::string>{"--getopenfilename", home_.path().string(), "--title",
                                      "Converter"}));
}

TEST_F(ChooserTest, AnswersFromTheToolsOutput) {
  struct Case {
    const char* body;
    std::optional<std::string> folder;
    std::optional<std::string> file;
  } cases[] = {
      {"echo /home/ann/PSP/", "/home/ann/PSP", "/home/ann/PSP/"},
      {"printf '  /a/b//  \\n'", "/a/b", "/a/b//"},
      {"exit 1", std::nullopt, std::nullopt},  // cancelled
      {"echo 'Gtk-WARNING: cannot open display' >&2; exit 255", std::nullopt, std::nullopt},
      {"echo /a; exit 5", std::nullopt, std::nullopt},
      {"printf '/caf\\351\\n'", std::nullopt, std::nullopt},
  };
  // Output is trimmed of surrounding blanks and folders also lose trailing slashes. A non-zero
  // exit, even with output, gives no answer, and so does a name with an invalid UTF-8 byte.
  LinuxHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    tools_.install("zenity", std::string(c.body) + "\n");
    EXPECT_EQ(host.choose_folder("p"), c.folder);
    EXPECT_EQ(host.choose_file("p"), c.file);
  }
}

TEST_F(ChooserTest, WaylandAloneIsADisplay) {
  test::ScopedEnv no_x("DISPLAY", std::nullopt);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  tools_.install("zenity", "echo /x\n");
  EXPECT_TRUE(LinuxHost().has_native_choosers());
  EXPECT_EQ(LinuxHost().choose_folder("p"), "/x");
}

TEST_F(ChooserTest, NoDisplayAnswersNothingAtOnce) {
  // An empty DISPLAY with no WAYLAND_DISPLAY counts as no display: the choosers are reported
  // absent and no tool is started.
  test::ScopedEnv no_x("DISPLAY", "");
  tools_.install("zenity", "echo /x\n");
  tools_.install("kdialog", "echo /x\n");
  LinuxHost host;
  EXPECT_FALSE(host.has_native_choosers());
  EXPECT_EQ(host.choose_folder("p"), std::nullopt);
  EXPECT_EQ(host.choose_file("p"), std::nullopt);
  EXPECT_FALSE(tools_.ran("zenity"));
  EXPECT_FALSE(tools_.ran("kdialog"));
}

TEST_F(ChooserTest, NoToolAnswersNothing) {
  LinuxHost host;
  EXPECT_FALSE(host.has_native_choosers());
  EXPECT_EQ(host.choose_folder("p"), std::nullopt);
}

TEST_F(ChooserTest, ToolPastItsTimeOutIsKilled) {
  tools_.install("zenity",
                 "echo $$ > '" + (tools_.dir() / "pid").string() + "'\nexec /bin/sleep 30\n");
  LinuxHost host(real_volume_host(), {.chooser_timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.choose_folder("p"), std::nullopt);
  // The 300 ms limit must end the wait well before the 30-second sleep would.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t pid = std::stoi(test::read_file(tools_.dir() / "pid"));
  // kill with signal 0 only checks whether the process exists; ESRCH means it no longer does, so
  // the tool was killed and waited for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // When no option is given, the default limit is 300 seconds.
  EXPECT_EQ(LinuxHostOptions{}.chooser_timeout, 300s);
}

TEST(LinuxHostRest, NameLogsAndHints) {
  LinuxHost host;
  EXPECT_EQ(host.os_name(), "linux");
  EXPECT_EQ(host.log_folder(), std::nullopt);
  EXPECT_EQ(host.install_hint("maxcso"), "npm install -g maxcso");
  EXPECT_EQ(host.install_hint("other"), std::nullopt);
  // The list ends with the current user's home folder.
  EXPECT_EQ(host.system_folders(),
            (std::vector<std::string>{"/", "/boot", "/home", "/usr", home_dir().string()}));
}

}  // namespace
}  // namespace tess::platform
