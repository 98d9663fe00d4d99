/*
 * Tests the volume listing that picks candidate memory cards from the mounted volumes. Most tests
 * run volumes::list_volumes through platform::MacHost over a FakeVolumeHost. The fake supplies the
 * /Volumes entries, their status and statistics, and a scripted diskutil whose runs it records.
 * The plist helpers build that tool's answers. DiskToolOnPath runs the real host instead, with a
 * shell script named diskutil placed first on PATH, to check argument passing and the time-out
 * kill. The last group applies the same rules through a FakeDesktopHost whose mount points come
 * from several folders.
 */
#include "psp/volumes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cerrno>

#include "platform/json_text.hpp"
#include "platform/mac_host.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/fake_volume_host.hpp"
#include "support/test_server.hpp"

namespace tess::psp::volumes {
namespace {

using namespace std::chrono_literals;
using platform::FsStats;
using platform::ProcessResult;
using test::FakeVolumeHost;
using Node = FakeVolumeHost::Node;

// Wraps the given keys and values in a complete property list document with a single top-level
// dictionary.
std::string plist_dict(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
         body + "</dict></plist>\n";
}

// Gives both keys, so each test can choose which one the parser should prefer.
std::string fs_plist(const std::string& name, const std::string& type = "msdos") {
  return plist_dict("<key>FilesystemName</key><string>" + name +
                    "</string><key>FilesystemType</key><string>" + type + "</string>");
}

// A disk tool that names every volume's file system.
ProcessResult answers(const std::string& plist) { return {.status = 0, .out = plist}; }

// The listing's rules over the macOS host, whose files and disk tool the fake supplies.
std::vector<VolumeRecord> list_volumes(const FakeVolumeHost& host) {
  // Wraps the fake so that MacHost's own rules, such as the mount folder and diskutil parsing, are
  // the ones under test.
  return volumes::list_volumes(platform::MacHost(host));
}

std::vector<std::string> names_of(const std::vector<VolumeRecord>& volumes) {
  std::vector<std::string> names;
  for (const auto& v : volumes) names.push_back(v.name);
  return names;
}

TEST(Volumes, NoMountFolderGivesAnEmptyListAndRunsNothing) {
  FakeVolumeHost host;
  host.mount_dir_exists = false;
  host.add("CARD");
  EXPECT_TRUE(list_volumes(host).empty());
  // With no mount folder the listing returns before running any disk tool.
  EXPECT_TRUE(host.runs.empty());
}

TEST(Volumes, MountFolderThatCannotBeListedFails) {
  FakeVolumeHost host;
  host.list_failure = "Permission denied: '/Volumes'";
  EXPECT_THROW(list_volumes(host), Error);
}

// Ties between names that are equal in lower case keep the order the host listed them in, so Alpha
// comes before alpha and beta before Beta.
TEST(Volumes, OrderedByLowerCasedNameKeepingTheHostsOrderForTies) {
  FakeVolumeHost host;
  for (const char* name : {"gamma", "beta", "Alpha", "Beta", "alpha", "\xc3\x89t\xc3\xa9", "Zed"}) {
    host.add(name);
  }
  // "Été" sorts after the ASCII names: its lower-cased first letter is U+00E9.
  EXPECT_EQ(names_of(list_volumes(host)),
            (std::vector<std::string>{"Alpha", "alpha", "beta", "Beta", "gamma", "Zed",
                                      "\xc3\x89t\xc3\xa9"}));
}

TEST(Volumes, PassesOverWhatIsNoCard) {
  FakeVolumeHost host;
  host.on_run = [](const auto&) { return answers(fs_plist("MS-DOS FAT32")); };
  host.add("CARD");
  host.add("link-to-card", Node{.link = true});  // a link to a mounted volume's folder
  host.add("file.txt", Node{.dir = false});
  host.add("no-status", Node{.device = std::nullopt});
  host.add("Macintosh HD", Node{.device = 1});  // on the boot device
  host.listing.push_back("vanished");           // listed, gone before its status was read
  EXPECT_EQ(names_of(list_volumes(host)), (std::vector<std::string>{"CARD"}));
  // Passed-over entries cost no child process.
  ASSERT_EQ(host.runs.size(), 1u);
  EXPECT_EQ(host.runs[0].argv,
            (std::vector<std::string>{"diskutil", "info", "-plist", "/Volumes/CARD"}));
}

// With the root's device unknown, no volume is dropped for sharing the boot device, not even one
// with device 1.
TEST(Volumes, UnknownBootDeviceSkipsNothing) {
  FakeVolumeHost host;
  host.nodes["/"].device = std::nullopt;
  host.add("Macintosh HD", Node{.device = 1});
  EXPECT_EQ(names_of(list_volumes(host)), (std::vector<std::string>{"Macintosh HD"}));
}

TEST(Volumes, RecordHoldsEveryMemberInOrder) {
  FakeVolumeHost host;
  host.on_run = [](const auto&) { return answers(fs_plist("MS-DOS FAT32")); };
  // Total is fragment_size * blocks = 32768 * 1,000,000 = 32,768,000,000 and free is 32768 *
  // 250,000 = 8,192,000,000. PSP CARD counts as a card because of its PSP folder.
  host.add("PSP CARD",
           Node{.stats = FsStats{
                    .fragment_size = 32768, .blocks = 1'000'000, .blocks_available = 250'000}});
  host.nodes["/Volumes/PSP CARD/PSP"] = Node{};
  host.add("Other", Node{.stats = std::nullopt});         // statistics fail
  host.nodes["/Volumes/Other/ISO"] = Node{.dir = false};  // a file "ISO" is no layout

  auto volumes = list_volumes(host);
  // "Other" sorts before "PSP CARD". When its statistics fail, the record gives null totals and
  // keeps the remaining members. The key order in the text is the order of the record's JSON
  // conversion.
  EXPECT_EQ(platform::to_json_text(boost::json::value_from(volumes)),
            R"([{"name": "Other", "path": "/Volumes/Other", "fs": "MS-DOS FAT32", )"
            R"("total": null, "free": null, "is_psp_card": false, "warn_fs": false}, )"
            R"({"name": "PSP CARD", "path": "/Volumes/PSP CARD", "fs": "MS-DOS FAT32", )"
            R"("total": 32768000000, "free": 8192000000, "is_psp_card": true, )"
            R"("warn_fs": false}])");
}

TEST(Volumes, PspCardByIsoOrPspFolder) {
  FakeVolumeHost host;
  host.add("a");
  host.nodes["/Volumes/a/ISO"] = Node{};
  host.add("b");
  host.nodes["/Volumes/b/PSP"] = Node{};
  host.add("c");
  host.nodes["/Volumes/c/PSP"] = Node{.dir = false};
  // Volume c has only a file named PSP and a lower-case iso folder, so neither rule makes it a
  // card.
  host.nodes["/Volumes/c/iso"] = Node{};  // this fake's names are case-sensitive
  auto volumes = list_volumes(host);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_TRUE(volumes[0].is_psp_card);
  EXPECT_TRUE(volumes[1].is_psp_card);
  EXPECT_FALSE(volumes[2].is_psp_card);
}

// Whatever goes wrong with the disk tool, the volume is listed with no file system and no
// warning.
TEST(Volumes, DiskToolFailuresGiveNoFileSystem) {
  struct Case {
    const char* name;
    std::function<ProcessResult(const platform::ProcessOptions&)> tool;
  } cases[] = {
      {"missing", nullptr},
      {"cannot start",
       [](const auto&) -> ProcessResult { throw Error("Permission denied: 'diskutil'"); }},
      {"past its time-out",
       [](const auto&) {
         // Even a valid property list is ignored when the run timed out or returned a non-zero
         // status.
         return ProcessResult{.status = -9, .timed_out = true, .out = fs_plist("APFS")};
       }},
      {"non-zero status",
       [](const auto&) { return ProcessResult{.status = 1, .out = fs_plist("APFS")}; }},
      {"no output", [](const auto&) { return ProcessResult{.status = 0}; }},
      {"not a property list", [](const auto&) { return answers("Could not find disk\n"); }},
      {"top level not a dictionary",
       [](const auto&) {
         return answers("<plist version=\"1.0\"><array><string>APFS</string></array></plist>");
       }},
      {"neither key", [](const auto&) { return answers(plist_dict("<key>X</key><true/>")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumeHost host;
    host.on_run = c.tool;
    host.add("CARD");
    auto volumes = list_volumes(host);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].fs, std::nullopt);
    EXPECT_FALSE(volumes[0].warn_fs);
    // 51200 comes from the fake's default statistics and shows that the disk tool's failure
    // affects only fs and warn_fs.
    EXPECT_EQ(volumes[0].total, 51200u);  // the rest of the record is still filled
    ASSERT_EQ(host.runs.size(), 1u);
    // Every case makes exactly one run with a six-second limit, even the one with no tool set in
    // the fake.
    EXPECT_EQ(host.runs[0].timeout, std::chrono::milliseconds(6s));
  }
}

TEST(Volumes, FileSystemNameFromThePropertyList) {
  struct Case {
    std::string plist;
    std::optional<std::string> fs;
  } cases[] = {
      {fs_plist("MS-DOS FAT32", "msdos"), "MS-DOS FAT32"},
      {fs_plist("", "msdos"), "msdos"},
      {plist_dict("<key>FilesystemType</key><string>exfat</string>"), "exfat"},
      {plist_dict("<key>FilesystemName</key><string></string>"
                  "<key>FilesystemType</key><string></string>"),
       ""},
      {plist_dict("<key>FilesystemName</key><string></string>"), std::nullopt},
      {plist_dict("<key>FilesystemName</key><integer>7</integer>"
                  "<key>FilesystemType</key><string>hfs</string>"),
       "hfs"},
      {plist_dict("<key>FilesystemName</key><string>Caf\xc3\xa9"
                  "FS</string>"),
       "Caf\xc3\xa9"
       "FS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plist);
    // FilesystemName wins when it is a non-empty string; otherwise FilesystemType is used. Both
    // empty give an empty string rather than nothing, an empty name alone gives nothing, a
    // non-string name falls back to the type, and UTF-8 bytes pass through unchanged.
    EXPECT_EQ(platform::MacHost::fs_name_from_plist(c.plist), c.fs);
  }
}

TEST(Volumes, WarningForNamedFileSystemsWithoutFat) {
  struct Case {
    std::optional<std::string> fs;
    bool warn;
  } cases[] = {
      {std::nullopt, false}, {"", false},      {"MS-DOS FAT32", false},
      {"ExFAT", false},      {"exfat", false}, {"fAt16", false},
      {"APFS", true},        {"msdos", true},  {"Mac OS Extended (Journaled)", true},
  };
  for (const auto& c : cases) {
    // No warning when the name is absent or empty, or contains "fat" in any letter case. Any other
    // name warns, including the bare type "msdos".
    EXPECT_EQ(detail::warn_fs(c.fs), c.warn) << c.fs.value_or("(null)");
  }
  // The rule as the listing applies it.
  FakeVolumeHost host;
  // Answers per mount point, taken from the last argument, so the two volumes get different file
  // systems.
  host.on_run = [](const auto& o) {
    return answers(fs_plist(o.argv.back() == "/Volumes/a" ? "APFS" : "ExFAT"));
  };
  host.add("a");
  host.add("b");
  auto volumes = list_volumes(host);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_TRUE(volumes[0].warn_fs);
  EXPECT_FALSE(volumes[1].warn_fs);
}

// The real host and runner with a disk tool of the test's own first on PATH.
class DiskToolOnPath : public ::testing::Test {
 protected:
  test::TempDir bin_;
  // Declared after bin_, so the folder exists and has its path before PATH is built from it;
  // members are initialised in declaration order.
  test::ScopedEnv path_{"PATH", bin_.path().string() + ":" + std::getenv("PATH")};
};

TEST_F(DiskToolOnPath, RunsDiskutilInfoWithTheMountAsOneArgument) {
  // The script writes each argument it receives on its own line to a file next to itself, then
  // prints a FAT32 property list.
  test::write_script(bin_ / "diskutil",
                     "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\ncat <<'EOF'\n" +
                         fs_plist("MS-DOS FAT32") + "EOF\n");
  EXPECT_EQ(platform::MacHost(platform::real_volume_host(), {.info_timeout = 60s})
                .fs_name("/Volumes/MY 'CARD\""),
            "MS-DOS FAT32");
  // The path with a space and both kinds of quote arrives as one argument, so no shell splits or
  // reinterprets it.
  EXPECT_EQ(test::read_file(bin_ / "args"), "info\n-plist\n/Volumes/MY 'CARD\"\n");
}

TEST_F(DiskToolOnPath, HangingToolIsKilledAtItsTimeOut) {
  test::write_script(bin_ / "diskutil", "exec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  // The sleep outlasts the 300 ms limit, so no file system is reported. Finishing well under five
  // seconds shows the tool was killed and not waited out.
  EXPECT_EQ(platform::MacHost(platform::real_volume_host(), {.info_timeout = 300ms})
                .fs_name("/Volumes/CARD"),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Killed and reaped: no child is left, running or unreaped. (The tool may be stopped
  // before it does anything, so it leaves no trace of its own to look for.)
  int rc = ::waitpid(-1, nullptr, WNOHANG);
  int err = errno;
  // waitpid(-1, ..., WNOHANG) fails with ECHILD only when the test process has no children at all.
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECHILD);
}

// The same rules over any host, through the recording fake: mount points from wherever the
// host finds them, named by their last folder.
std::vector<std::string> paths_of(const std::vector<VolumeRecord>& volumes) {
  std::vector<std::string> out;
  for (const auto& v : volumes) out.push_back(v.path);
  return out;
}

TEST(VolumesOnAnyHost, OrderByLastFolderAcrossMountFolders) {
  test::FakeDesktopHost host;
  host.add("/media/ann/zeta");
  host.add("/run/media/ann/Alpha");
  host.add("/media/beta");
  host.add("/Volumes/alpha");
  auto volumes = volumes::list_volumes(host);
  // Sorting uses the last folder of each mount point, whatever folder it is mounted under. Alpha
  // precedes alpha because the host listed it first.
  EXPECT_EQ(names_of(volumes), (std::vector<std::string>{"Alpha", "alpha", "beta", "zeta"}));
  EXPECT_EQ(paths_of(volumes), (std::vector<std::string>{"/run/media/ann/Alpha", "/Volumes/alpha",
                                                         "/media/beta", "/media/ann/zeta"}));
}

TEST(VolumesOnAnyHost, PassesOverSystemVolumesAndWhatIsNoCard) {
  test::FakeDesktopHost host;
  // /absent has no node, and the other system mounts give devices 5, 6 and 1. Every candidate
  // sharing one of those devices is dropped, as are the link, the file, the one with no status and
  // the vanished candidate.
  host.system = {"/", "/boot", "/home", "/usr", "/absent"};
  host.nodes["/home"] = {.device = 5};
  host.nodes["/boot"] = {.device = 6};
  host.nodes["/usr"] = {.device = 1};
  host.add("/media/ann/CARD", {.device = 9});
  host.add("/media/ann/root-again", {.device = 1});
  host.add("/media/ann/home-bound", {.device = 5});
  host.add("/media/ann/boot", {.device = 6});
  host.add("/media/ann/link", {.link = true});
  host.add("/media/ann/file", {.dir = false});
  host.add("/media/ann/no-status", {.device = std::nullopt});
  host.candidates.push_back({.mount_point = "/media/ann/gone"});
  EXPECT_EQ(names_of(volumes::list_volumes(host)), (std::vector<std::string>{"CARD"}));
}

TEST(VolumesOnAnyHost, NamesAndWarnings) {
  struct Case {
    std::optional<std::string> fs;
    bool warn;
  } cases[] = {{"FAT32", false}, {"FAT16", false}, {"exFAT", false},  {"FAT", false},
               {"NTFS", true},   {"ext4", true},   {"fuseblk", true}, {std::nullopt, false}};
  test::FakeDesktopHost host;
  // Indexes 0 to 7 give single-digit names card0 to card7, so the sorted listing matches the case
  // order index for index.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string mount = "/media/ann/card" + std::to_string(i);
    host.add(mount);
    // The last case sets no name, so that volume gets none and no warning.
    if (cases[i].fs) host.fs_names[mount] = *cases[i].fs;
  }
  auto volumes = volumes::list_volumes(host);
  ASSERT_EQ(volumes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(volumes[i].fs, cases[i].fs) << i;
    EXPECT_EQ(volumes[i].warn_fs, cases[i].warn) << i;
  }
}

TEST(VolumesOnAnyHost, MountFolderThatCannotBeListedFails) {
  test::FakeDesktopHost host;
  host.list_failure = "Permission denied: '/Volumes'";
  EXPECT_THROW(volumes::list_volumes(host), Error);
}

}  // namespace
}  // namespace tess::psp::volumes
