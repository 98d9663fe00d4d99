/*
 * Each call rereads the mount table: `mounts()` reads the mountinfo file, `parse_mountinfo` splits
 * it into lines, and `parse_mountinfo_line` cuts each line into fields with `next_field` and
 * `parse_number`. `mount_candidates`, `fs_name` and `eject` all work from that list. Outside tools
 * run through `base_.run`, with the timeouts kept in `options_`. Each public method turns a thrown
 * error into "none" or into a failed `EjectAnswer`. Apart from `base_` and `options_`, no state is
 * kept between calls, so results follow the mounts as they are at that moment.
 */
#include "platform/linux_host.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tess::platform {

namespace {

constexpr const char* VOLUMES = "/Volumes";
// Every successful path of `eject` returns this text.
constexpr const char* EJECTED = "Ejected — safe to remove.";
// `refused` appends this text, and `eject` then searches for this exact text to tell a busy
// refusal from others, so both depend on it.
constexpr const char* BUSY_HINT = "close any window or program using the card, then try again";

// Kernel file systems that are never a card: the system's own pseudo file systems, memory
// file systems, and the read-only images that systems mount for packages and discs.
const std::set<std::string_view>& not_cards() {
  // Built once, on the first call. It is compared exactly, and case-sensitively, with the
  // unescaped `fs_type` of a mount.
  static const std::set<std::string_view> types = {
      "autofs",  "binfmt_misc", "bpf",        "cgroup",          "cgroup2",     "configfs",
      "debugfs", "devpts",      "devtmpfs",   "efivarfs",        "fusectl",     "hugetlbfs",
      "iso9660", "mqueue",      "nsfs",       "overlay",         "proc",        "pstore",
      "ramfs",   "rpc_pipefs",  "securityfs", "squashfs",        "sysfs",       "tmpfs",
      "tracefs", "udf",         "nfsd",       "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse",
  };
  return types;
}

// Runs of spaces are skipped. For example, rest "  36 35 98:0" gives "36" and leaves " 35 98:0".
// An empty result means no field was left, and callers treat that as a missing field.
std::string_view next_field(std::string_view& rest) {
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  std::size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// At most 9 digits, so the value stays at or below 999,999,999 and never overflows 32 bits. A
// sign, a space or an empty text fails, and in that case `out` is left unchanged.
bool parse_number(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 9) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = value;
  return true;
}

// Little-endian. The caller must make sure `at + 1` is inside `s`; `fs_name_from_boot_sector`
// checks for 512 bytes before any read.
std::uint32_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint8_t>(s[at]) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8;
}
// Joins two little-endian halves. For example, the bytes 00 10 00 00 give 0x1000, which is 4096.
std::uint32_t le32(std::string_view s, std::size_t at) {
  return le16(s, at) | le16(s, at + 2) << 16;
}

// The folder without trailing "/" (but "/" itself).
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The first 512 bytes of a device or image file; empty when they cannot be read.
std::string read_boot_sector(const std::string& source) {
  // O_CLOEXEC keeps the descriptor out of the child processes the host starts.
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string sector(512, '\0');
  // A short read, such as from a device or file smaller than 512 bytes, gives empty text.
  // `fs_name_from_boot_sector` then rejects it because it is too short.
  ssize_t n = ::pread(fd, sector.data(), sector.size(), 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sector.size())) return {};
  return sector;
}

// The tool's words: standard error, else standard output, else the fallback, trimmed.
std::string words_of(const ProcessResult& r, const char* fallback) {
  // Text that is only white space counts as empty. So a blank standard error falls through to
  // standard output, and then to the fallback.
  return trim(!trim(r.err).empty() ? r.err : !trim(r.out).empty() ? r.out : fallback);
}

// The refusal of an unmount, with what to do when the card is busy.
EjectAnswer refused(std::string words) {
  // Case-insensitive. For example, "umount: /media/u/CARD: target is busy." loses its final dot
  // and becomes "…target is busy — close any window or program using the card, then try again".
  if (ascii_lower(words).find("busy") != std::string::npos) {
    while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.pop_back();
    words += " — " + std::string(BUSY_HINT);
  }
  return {false, words};
}

// The image file or device that a FUSE program serves at the mount point, found on its
// command line (mountinfo names only the program); empty when no such program can be seen.
std::string fuse_served_source(const std::string& mount_point) {
  namespace fs = std::filesystem;
  // A single error code guards the walk, so an unreadable /proc ends the loop and the answer is
  // empty.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      // A process can exit between being listed and being read; read_file then throws, and that
      // process is skipped.
      cmdline = read_file(it->path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    std::vector<std::string> args;
    // The arguments are separated by NUL bytes. A trailing NUL adds no empty argument, because the
    // loop stops once `start` reaches the size: "a\0b\0" gives "a" and "b".
    for (std::size_t start = 0, stop; start < cmdline.size(); start = stop + 1) {
      stop = cmdline.find('\0', start);
      if (stop == std::string::npos) stop = cmdline.size();
      args.push_back(cmdline.substr(start, stop - start));
    }
    // Arguments are relative to the program's own working folder.
    fs::path cwd = fs::read_symlink(it->path() / "cwd", ec);
    // Needed because `ec` also drives the loop condition: a failed cwd lookup (for example,
    // another user's process) would otherwise end the whole walk.
    ec.clear();
    auto resolved = [&](const std::string& arg) {
      fs::path p = fs::path(arg).is_absolute() || cwd.empty() ? fs::path(arg) : cwd / arg;
      std::error_code e;
      fs::path c = fs::weakly_canonical(p, e);
      // Resolves the symlinks of the part that exists. If that fails, the path is only normalised
      // lexically. The result is compared with the mount point exactly as mountinfo gave it.
      return e ? p.lexically_normal() : c;
    };
    bool serves = false;
    // `args[0]` is the program itself. Any non-option argument that resolves to the mount point
    // marks this process as the one serving it.
    for (std::size_t i = 1; i < args.size() && !serves; ++i) {
      serves = !args[i].starts_with("-") && resolved(args[i]) == fs::path(mount_point);
    }
    if (!serves) continue;
    // Returns the first other argument that is an existing regular file or block device. For
    // example, "fusefat -o ro card.img /media/u/CARD" run from /home/u gives "/home/u/card.img",
    // provided that file exists.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i].empty() || args[i].starts_with("-")) continue;
      fs::path p = resolved(args[i]);
      struct stat st;
      if (p != fs::path(mount_point) && ::stat(p.c_str(), &st) == 0 &&
          (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return p.string();
      }
    }
  }
  return {};
}

// A variable that is set but empty counts as unset.
bool display_set() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

// Only a backslash followed by three octal digits, the first no higher than 3, is decoded, so the
// value fits in one byte (at most \377). For example, "My\040Card" becomes "My Card". Any other
// backslash is copied as it stands.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      bool octal =
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; });
      if (octal && digits[0] <= '3') {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::optional<MountInfo> parse_mountinfo_line(std::string_view line) {
  // id parent major:minor root mount-point options [optional fields…] - type source super
  std::string_view rest = line;
  MountInfo m;
  std::uint32_t id = 0;
  // Both the mount id and the parent id go into `id` and are then dropped; only their form is
  // checked.
  if (!parse_number(next_field(rest), id) || !parse_number(next_field(rest), id)) {
    return std::nullopt;
  }
  std::string_view dev = next_field(rest);
  std::size_t colon = dev.find(':');
  if (colon == std::string_view::npos || !parse_number(dev.substr(0, colon), m.major) ||
      !parse_number(dev.substr(colon + 1), m.minor)) {
    return std::nullopt;
  }
  std::string_view root = next_field(rest);
  std::string_view mount_point = next_field(rest);
  std::string_view options = next_field(rest);
  // Options are kept raw; they are not unescaped like the other fields.
  if (root.empty() || mount_point.empty() || options.empty()) return std::nullopt;
  for (;;) {
    std::string_view optional = next_field(rest);
    if (optional.empty()) return std::nullopt;  // no separator
    if (optional == "-") break;
  }
  std::string_view type = next_field(rest);
  std::string_view source = next_field(rest);
  std::string_view super = next_field(rest);
  // The type is required, but the source and super options may be missing, and they are then
  // stored empty.
  if (type.empty()) return std::nullopt;
  m.root = unescape_mount_field(root);
  m.mount_point = unescape_mount_field(mount_point);
  m.options = std::string(options);
  m.fs_type = unescape_mount_field(type);
  m.source = unescape_mount_field(source);
  m.super_options = unescape_mount_field(super);
  return m;
}

std::vector<MountInfo> parse_mountinfo(std::string_view text) {
  std::vector<MountInfo> out;
  // Blank and malformed lines are skipped silently. A last line with no newline is still parsed.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto m = parse_mountinfo_line(line)) out.push_back(std::move(*m));
  }
  return out;
}

// exFAT and NTFS are known by the OEM name at offset 3, before the 0x55AA signature is checked.
// FAT is recognised only when its parameter block holds sensible values.
std::optional<std::string> fs_name_from_boot_sector(std::string_view s) {
  if (s.size() < 512) return std::nullopt;
  if (s.substr(3, 8) == "EXFAT   ") return "exFAT";
  if (s.substr(3, 8) == "NTFS    ") return "NTFS";
  if (static_cast<std::uint8_t>(s[510]) != 0x55 || static_cast<std::uint8_t>(s[511]) != 0xAA) {
    return std::nullopt;
  }
  // The BIOS parameter block of a FAT volume.
  std::uint32_t bytes_per_sector = le16(s, 11);
  std::uint32_t per_cluster = static_cast<std::uint8_t>(s[13]);
  std::uint32_t reserved = le16(s, 14);
  std::uint32_t fats = static_cast<std::uint8_t>(s[16]);
  std::uint32_t root_entries = le16(s, 17);
  // The 16-bit total of sectors, or, when that is zero, the 32-bit total at offset 32.
  std::uint32_t total = le16(s, 19) ? le16(s, 19) : le32(s, 32);
  std::uint32_t fat_size16 = le16(s, 22);
  std::uint32_t fat_size = fat_size16 ? fat_size16 : le32(s, 36);
  bool sector_ok = bytes_per_sector == 512 || bytes_per_sector == 1024 ||
                   bytes_per_sector == 2048 || bytes_per_sector == 4096;
  // A power of two: 8 & 7 is 0, which is accepted, while 6 & 5 is 4, which is rejected.
  bool cluster_ok = per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0;
  if (!sector_ok || !cluster_ok || reserved == 0 || fats == 0 || fat_size == 0) {
    return std::nullopt;
  }
  // FAT32's parameter block has no 16-bit FAT size and no fixed root folder; the others
  // differ by their count of clusters, as FAT itself defines the three kinds.
  if (fat_size16 == 0 && root_entries == 0) return "FAT32";
  // Rounded up to whole sectors. For example, 512 entries × 32 bytes is 16384 bytes, and at 512
  // bytes per sector that is 32 sectors.
  std::uint64_t root_sectors = (root_entries * 32ull + bytes_per_sector - 1) / bytes_per_sector;
  std::uint64_t overhead = reserved + std::uint64_t{fats} * fat_size + root_sectors;
  if (total <= overhead) return std::nullopt;
  // Worked example: total 20480, reserved 1, 2 FATs of 12 sectors each, and 32 root sectors give
  // an overhead of 57. Then (20480 − 57) / 4 sectors per cluster = 5105 clusters, which is at
  // least 4085, so the answer is FAT16.
  std::uint64_t clusters = (total - overhead) / per_cluster;
  return clusters < 4085 ? "FAT12" : "FAT16";
}

// Both inputs are compared in lower case. For example, ("vfat", "fat32") gives "FAT" + "32";
// ("fuseblk", "exfat") gives "exFAT"; ("fuse.sshfs", "") gives "fuse.sshfs" unchanged.
std::string user_fs_name(std::string_view fs_type, std::string_view detail) {
  std::string type = ascii_lower(fs_type);
  std::string d = ascii_lower(detail);
  if (!d.empty()) {
    // What the file system itself says wins over the kernel's (or FUSE's) word for it.
    if (d == "exfat") return "exFAT";
    if (d == "ntfs" || d == "ntfs3") return "NTFS";
    if (d == "fat12" || d == "fat16" || d == "fat32") return "FAT" + d.substr(3);
    if (d == "vfat") return "FAT";
  }
  if (type == "vfat" || type == "msdos" || type == "fuse.fusefat") return "FAT";
  if (type == "exfat" || type == "fuse.exfat" || type == "fuse.exfat-fuse") return "exFAT";
  if (type == "ntfs" || type == "ntfs3" || type == "fuse.ntfs-3g" || type == "fuse.ntfs") {
    return "NTFS";
  }
  // Unknown details are returned only for FUSE types, in their own case; for a kernel type, the
  // kernel's word is kept.
  if (!d.empty() && (type == "fuseblk" || type.starts_with("fuse"))) return std::string(detail);
  return std::string(fs_type);
}

LinuxHost::LinuxHost(const VolumeHost& base, LinuxHostOptions options)
    : base_(base), options_(std::move(options)) {}

std::string LinuxHost::user() const {
  if (options_.user) return *options_.user;
  // The reentrant lookup: listings may run on several request threads at once.
  passwd entry;
  passwd* pw = nullptr;
  // If the entry does not fit in this buffer, getpwuid_r fails and the name comes from USER
  // instead.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_name) {
    return pw->pw_name;
  }
  const char* name = std::getenv("USER");
  // An empty name limits `in_user_folder` to "/media/".
  return name ? name : "";
}

std::vector<MountInfo> LinuxHost::mounts() const {
  try {
    // A read or parse error gives an empty list, never an exception.
    return parse_mountinfo(read_file(options_.mountinfo_path));
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<MountCandidate> LinuxHost::mount_candidates() const {
  std::vector<MountCandidate> out;
  // These entries carry no device or type. They come first and are not checked against the
  // mountinfo entries that follow.
  if (base_.exists(VOLUMES)) {
    for (auto& name : base_.list_dir(VOLUMES)) {
      out.push_back({.mount_point = std::string(VOLUMES) + "/" + name});
    }
  }
  const std::string me = user();
  auto in_user_folder = [&](const std::string& path) {
    // Only a direct child of one of these folders counts: "/media/u/CARD" matches, while
    // "/media/u/CARD/sub" matches none of them.
    for (std::string folder :
         {"/media/" + me + "/", "/run/media/" + me + "/", std::string("/media/")}) {
      if (me.empty() && folder != "/media/") continue;
      if (!path.starts_with(folder)) continue;
      std::string_view name = std::string_view(path).substr(folder.size());
      if (!name.empty() && name.find('/') == std::string_view::npos) return true;
    }
    return false;
  };

  std::vector<MountInfo> all = mounts();
  // A later mount over the same folder hides the earlier one.
  std::set<std::string> seen_points;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen_devices;
  std::vector<const MountInfo*> picked;
  // The walk runs backwards so that the last mount over a folder is the one met first. The folder
  // is recorded before the other filters run, so an earlier mount that is hidden stays dropped
  // even when the later one is filtered out.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!seen_points.insert(it->mount_point).second) continue;
    // Only a root of "/" counts, which leaves out bind mounts of subfolders.
    if (!in_user_folder(it->mount_point) || it->root != "/") continue;
    if (not_cards().contains(it->fs_type)) continue;
    picked.push_back(&*it);
  }
  // Restores the mountinfo order, so the device check below keeps the earliest surviving mount
  // point of each device.
  std::reverse(picked.begin(), picked.end());
  for (const MountInfo* m : picked) {
    if (!seen_devices.insert({m->major, m->minor}).second) continue;  // bound twice
    out.push_back({.mount_point = m->mount_point, .device = m->source, .fs_type = m->fs_type});
  }
  return out;
}

std::optional<std::string> LinuxHost::fs_name(const std::string& mount_point) const {
  const std::string path = without_trailing_slash(mount_point);
  std::vector<MountInfo> all = mounts();
  // The mount at the path, else the deepest one that holds it; the last mount wins a tie.
  const MountInfo* best = nullptr;
  for (const auto& m : all) {
    // "/" holds every path. Adding "/" to the prefix check stops "/media/u/CARD" from holding
    // "/media/u/CARD2". With ">=", a later entry of equal length wins.
    bool holds = m.mount_point == path || m.mount_point == "/" ||
                 path.starts_with(without_trailing_slash(m.mount_point) + "/");
    if (holds && (!best || m.mount_point.size() >= best->mount_point.size())) best = &m;
  }
  if (!best) return std::nullopt;
  std::string detail;
  // Only FAT and FUSE mounts are looked into more closely; other kernel types are named from the
  // type alone.
  bool may_hide = best->fs_type == "vfat" || best->fs_type == "msdos" ||
                  best->fs_type == "fuseblk" || best->fs_type.starts_with("fuse");
  std::string source = best->source;
  // A FUSE program that mountinfo names by itself ("fusefat") was handed the image or device.
  if (best->fs_type.starts_with("fuse") && !source.starts_with("/")) {
    source = fuse_served_source(best->mount_point);
  }
  if (may_hide && source.starts_with("/")) {
    // An unreadable sector, for example one that needs permission, leaves `detail` empty. For /dev
    // paths, `lsblk` is tried next.
    if (auto name = fs_name_from_boot_sector(read_boot_sector(source))) detail = *name;
    if (detail.empty() && source.starts_with("/dev/")) {
      try {
        ProcessResult r = base_.run({.argv = {"lsblk", "-no", "FSTYPE,FSVER", source},
                                     .output = OutputMode::separate,
                                     .timeout = options_.lsblk_timeout});
        if (!r.timed_out && r.status == 0) {
          // "vfat FAT32", "exfat 1.0", "ntfs"
          std::string line = trim(r.out.substr(0, r.out.find('\n')));
          std::string type = line.substr(0, line.find(' '));
          std::string version =
              line.find(' ') == std::string::npos ? "" : trim(line.substr(line.find(' ')));
          // "vfat FAT32" gives "FAT32", "exfat 1.0" gives "exfat", and "ntfs" gives "ntfs";
          // `user_fs_name` then maps these to the names a user knows.
          detail = type == "vfat" && !version.empty() ? version : type;
        }
      } catch (const std::exception&) {
      }
    }
  }
  std::string name = user_fs_name(best->fs_type, detail);
  // A kernel type or `lsblk` word that is not valid UTF-8 gives no name at all.
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::optional<std::string> LinuxHost::eject_tool() const {
  for (const char* tool : {"udisksctl", "umount", "gio"}) {
    if (find_program(tool)) return tool;
  }
  return std::nullopt;
}

EjectAnswer LinuxHost::eject(const std::string& card_path) const {
  const std::string path = without_trailing_slash(card_path);
  std::string device;
  // The last matching entry wins. The device stays empty when the path is not itself a mount
  // point.
  for (const auto& m : mounts()) {
    if (m.mount_point == path) device = m.source;
  }
  // Whatever follows, the card's data should be on it first.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
#ifdef __linux__
    ::syncfs(fd);
#else
    ::fsync(fd);
#endif
    ::close(fd);
  }
  auto run = [&](std::vector<std::string> argv) {
    return base_.run({.argv = std::move(argv),
                      .output = OutputMode::separate,
                      .timeout = options_.eject_timeout});
  };
  // Returns an answer only when the result cannot be used; otherwise it returns none, and the
  // caller goes on to check the exit status.
  auto finished = [&](const ProcessResult& r,
                      const std::string& what) -> std::optional<EjectAnswer> {
    if (r.timed_out) return EjectAnswer{false, what + " did not finish in time"};
    if (!is_valid_utf8(r.out) || !is_valid_utf8(r.err)) {
      return EjectAnswer{false, "the output of " + what + " is not valid UTF-8"};
    }
    return std::nullopt;
  };
  try {
    // A source outside /dev, such as an image served through FUSE, skips udisksctl and goes to
    // umount or gio.
    if (device.starts_with("/dev/") && find_program("udisksctl")) {
      ProcessResult r = run({"udisksctl", "unmount", "-b", device});
      if (auto bad = finished(r, "udisksctl unmount")) return *bad;
      if (r.status != 0) return refused(words_of(r, "Could not eject"));
      try {
        // Readers of a drive that cannot be powered off (an internal slot) are still done.
        run({"udisksctl", "power-off", "-b", device});
      } catch (const std::exception&) {
      }
      return {true, EJECTED};
    }
    bool have_umount = find_program("umount").has_value();
    bool have_gio = find_program("gio").has_value();
    if (!have_umount && !have_gio)
      return {false, "No tool to eject with: udisksctl, umount or gio"};
    std::optional<EjectAnswer> answer;
    if (have_umount) {
      ProcessResult r = run({"umount", path});
      if (auto bad = finished(r, "umount")) return *bad;
      if (r.status == 0) return {true, EJECTED};
      answer = refused(words_of(r, "Could not eject"));
      // A busy refusal is returned as it stands. Any other refusal gets a try with gio, when gio
      // is present.
      bool busy = answer->message.find(BUSY_HINT) != std::string::npos;
      if (busy || !have_gio) return *answer;
    }
    // Reached when umount is missing, or when it was refused for a reason other than busy.
    ProcessResult r = run({"gio", "mount", "-u", path});
    if (auto bad = finished(r, "gio mount")) return *bad;
    if (r.status == 0) return {true, EJECTED};
    return refused(words_of(r, "Could not eject"));
  } catch (const std::exception& e) {
    // An exception thrown by `run` or `find_program` becomes a failed answer carrying its text.
    return {false, e.what()};
  }
}

bool LinuxHost::has_native_choosers() const {
  return display_set() && (find_program("zenity") || find_program("kdialog"));
}

std::optional<std::string> LinuxHost::run_chooser(bool folder, std::string_view prompt) const {
  // With no display set, no chooser is started at all.
  if (!display_set()) return std::nullopt;
  std::vector<std::string> argv;
  if (find_program("zenity")) {
    argv = {"zenity", "--file-selection"};
    if (folder) argv.emplace_back("--directory");
    argv.insert(argv.end(), {"--title", std::string(prompt)});
  } else if (find_program("kdialog")) {
    // kdialog opens in the home folder and takes the title after it.
    argv = {"kdialog", folder ? "--getexistingdirectory" : "--getopenfilename", home_dir().string(),
            "--title", std::string(prompt)};
  } else {
    return std::nullopt;
  }
  try {
    ProcessResult r = base_.run({.argv = std::move(argv),
                                 .output = OutputMode::separate,
                                 .timeout = options_.chooser_timeout});
    // A cancelled dialog exits with a non-zero status and so gives none.
    if (r.timed_out || r.status != 0 || !is_valid_utf8(r.out)) return std::nullopt;
    return trim(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> LinuxHost::choose_folder(std::string_view prompt) const {
  auto path = run_chooser(true, prompt);
  if (!path) return std::nullopt;
  while (!path->empty() && path->back() == '/') path->pop_back();
  // A chooser answer of "/" has become empty after the trailing slashes were cut, so it is given
  // back as "/".
  if (path->empty()) return "/";
  return path;
}

std::optional<std::string> LinuxHost::choose_file(std::string_view prompt) const {
  auto path = run_chooser(false, prompt);
  // Empty output counts as no choice.
  if (!path || path->empty()) return std::nullopt;
  return path;
}

std::optional<std::string> LinuxHost::install_hint(std::string_view tool) const {
  if (tool == "maxcso") return "npm install -g maxcso";
  return std::nullopt;
}

std::vector<std::string> LinuxHost::system_folders() const { return {"/", "/boot", "/home", "/usr", home_dir().string()}; }

}  // namespace tess::platform
