// The Linux desktop: cards are the file systems mounted under the user-mount folders
// ("/media/<user>/…", "/media/…", "/run/media/<user>/…", as file managers and udisks mount
// them), read from /proc/self/mountinfo; their names come from the file system itself (the
// boot sector) or from `lsblk`; `udisksctl` (else `umount`, else `gio mount -u`) ejects them;
// `zenity` (else `kdialog`) shows the choosers when a display is there. A "/Volumes" folder, if
// the machine has one, is listed as on macOS.
//
// The parsers below are plain functions over text and bytes, so tests feed them lines and
// sectors of their own; the host itself reaches the machine through a VolumeHost (files and
// child processes) and a mountinfo file whose path tests may change.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_host.hpp"

namespace tess::platform {

// One line of a mountinfo file, with the octal escapes ("\040" for a space) undone.
struct MountInfo {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the folder of the file system seen here: "/" for a whole one
  std::string mount_point;  // absolute
  std::string options;      // the mount's own options ("rw,nosuid,…")
  std::string fs_type;      // "vfat", "ext4", "fuseblk", "fuse.sshfs", …
  std::string source;       // "/dev/sdb1", an image file for some FUSE mounts, or a word
  std::string super_options;
};

// Parses one mountinfo line; none when it is not one.
std::optional<MountInfo> parse_mountinfo_line(std::string_view line);
// Every well-formed line of a mountinfo file, in its order.
std::vector<MountInfo> parse_mountinfo(std::string_view text);
// Undoes the kernel's octal escapes ("\040", "\011", "\012", "\134"); other text unchanged.
std::string unescape_mount_field(std::string_view field);

// The file system that a boot sector (the first 512 bytes or more) describes: "FAT12",
// "FAT16", "FAT32", "exFAT" or "NTFS"; none when it is none of them.
std::optional<std::string> fs_name_from_boot_sector(std::string_view sector);

// The name a user knows for a kernel file-system type with the version or real type that the
// file system itself gave (`detail`: what fs_name_from_boot_sector or `lsblk` said, may be
// empty): "FAT32", "exFAT", "NTFS", else the kernel's type.
std::string user_fs_name(std::string_view fs_type, std::string_view detail);

struct LinuxHostOptions {
  std::string mountinfo_path = "/proc/self/mountinfo";
  std::optional<std::string> user;  // whose mount folders; none: the effective user's name
  std::chrono::milliseconds lsblk_timeout = std::chrono::seconds(6);
  std::chrono::milliseconds eject_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds chooser_timeout = std::chrono::seconds(300);
};

class LinuxHost final : public DesktopHost {
 public:
  explicit LinuxHost(const VolumeHost& base = real_volume_host(), LinuxHostOptions options = {});

  std::string os_name() const override { return "linux"; }
  // The entries of "/Volumes" when it exists, then the whole file systems (not folders bound
  // elsewhere) mounted directly in a user-mount folder, without pseudo and image file systems,
  // each mount point once (the last mount over it) and each device once. An unreadable
  // mountinfo gives none of the latter.
  std::vector<MountCandidate> mount_candidates() const override;
  // The system's own folders and the user's home folder: neither is ever a card.
  std::vector<std::string> system_folders() const override;
  bool is_dir(const std::string& path) const override { return base_.is_dir(path); }
  std::optional<std::uint64_t> device_id(const std::string& path) const override {
    return base_.device_id(path);
  }
  bool is_symlink(const std::string& path) const override { return base_.is_symlink(path); }
  // The name of the file system mounted at (or else holding) the path: from its boot sector
  // when it can be read, else from `lsblk -no FSTYPE,FSVER`, else the kernel's type.
  std::optional<std::string> fs_name(const std::string& mount_point) const override;
  std::optional<FsStats> fs_stats(const std::string& path) const override {
    return base_.fs_stats(path);
  }
  // "udisksctl", else "umount", else "gio", as found on PATH now; none when none is.
  std::optional<std::string> eject_tool() const override;
  // Flushes the card's file system (syncfs), then with `udisksctl` unmounts its device and
  // powers its drive off (a drive that cannot be powered off after a clean unmount is still
  // ejected); without it, `umount` the mount point, and `gio mount -u` where umount is
  // missing or refused. A busy card answers the tool's words and what to do about it.
  EjectAnswer eject(const std::string& card_path) const override;
  // True when a display is set (WAYLAND_DISPLAY or DISPLAY) and zenity or kdialog is found.
  bool has_native_choosers() const override;
  std::optional<std::string> choose_folder(std::string_view prompt) const override;
  std::optional<std::string> choose_file(std::string_view prompt) const override;
  std::optional<std::filesystem::path> log_folder() const override { return std::nullopt; }
  std::optional<std::string> install_hint(std::string_view tool) const override;

 private:
  std::vector<MountInfo> mounts() const;
  std::string user() const;
  std::optional<std::string> run_chooser(bool folder, std::string_view prompt) const;

  const VolumeHost& base_;
  LinuxHostOptions options_;
};

}  // namespace tess::platform
