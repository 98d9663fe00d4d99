// The desktop host: everything the application needs from the machine it runs on, in the
// application's own terms. The mounted file systems that may be cards, the name a user knows
// for a file system, its capacity, ejecting a card, the folder and file choosers, the crash
// log's folder, how to install an outside tool, and the system's name.
//
// One implementation per kind of desktop lives beside this file (mac_host, linux_host,
// windows_host); the build picks one, which desktop_host() returns. Tests put another in its
// place with ScopedDesktopHost. Code outside src/platform/ never names a host's tools or
// folders: it asks this interface.
//
// Implementations keep no state between calls and must be usable from any thread at once.
// No member throws unless its comment says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volume_host.hpp"

namespace tess::platform {

// One mounted file system that may be a card, as the host finds it.
struct MountCandidate {
  std::string mount_point;  // absolute path of the mount's root folder
  std::string device;       // what is mounted ("/dev/sdb1"); empty when the host cannot tell
  std::string fs_type;      // the system's type for it ("vfat", "fuseblk"); empty when unknown
};

// The outcome of an eject: ok, and the words to show the user.
struct EjectAnswer {
  bool ok = false;
  std::string message;
};

class DesktopHost {
 public:
  virtual ~DesktopHost() = default;

  // "macos", "linux" or "windows".
  virtual std::string os_name() const = 0;

  // -- Volumes --

  // The mounted file systems that may be cards, in the host's own order, before the listing's
  // rules (order, pass-overs) are applied. Throws NotFound or Error only when a mount folder
  // exists but cannot be listed.
  virtual std::vector<MountCandidate> mount_candidates() const = 0;
  // Folders whose volumes are never offered as cards: the volume that holds any of them is
  // passed over ("/" everywhere; the system folders too where a host keeps them apart).
  virtual std::vector<std::string> system_folders() const = 0;
  // File status, following links: whether the path is a folder (false when its status cannot
  // be read), and its device id (none then).
  virtual bool is_dir(const std::string& path) const = 0;
  virtual std::optional<std::uint64_t> device_id(const std::string& path) const = 0;
  // Whether the path itself is a symbolic link (not following it).
  virtual bool is_symlink(const std::string& path) const = 0;
  // The name a user knows for the file system mounted at `mount_point` ("FAT32", "exFAT",
  // "MS-DOS FAT32", "ext4"); none when the host cannot tell.
  virtual std::optional<std::string> fs_name(const std::string& mount_point) const = 0;
  // Capacity and available space of the file system that holds the path; none when they
  // cannot be read.
  virtual std::optional<FsStats> fs_stats(const std::string& path) const = 0;

  // -- Eject --

  // The tool that ejects cards here ("diskutil", "udisksctl", "umount"), or none when there is
  // none.
  virtual std::optional<std::string> eject_tool() const = 0;
  // Flushes and ejects the card mounted at `card_path`; waits for the host's tools. Never
  // throws: every failure is an answer with ok false.
  virtual EjectAnswer eject(const std::string& card_path) const = 0;

  // -- Choosers --

  // Whether the host can show its own folder and file choosers now. When it cannot, the
  // choosers answer none at once and the client offers its own folder browser.
  virtual bool has_native_choosers() const = 0;
  // Shows the host's folder chooser and waits for the user: the chosen folder without a
  // trailing "/" ("/" for the root folder), or none when the user cancels, nothing can be
  // shown, or anything fails.
  virtual std::optional<std::string> choose_folder(std::string_view prompt) const = 0;
  // Shows the host's file chooser: the chosen file's path, or none as for choose_folder.
  virtual std::optional<std::string> choose_file(std::string_view prompt) const = 0;

  // -- Everything else --

  // The folder where the host keeps programs' logs when it exists ("Library/Logs" in the home
  // folder on macOS); none where the host has no such folder, and the caller then uses the
  // settings folder.
  virtual std::optional<std::filesystem::path> log_folder() const = 0;
  // The command a user runs here to install an outside tool ("brew install maxcso"); none
  // when the host knows no way.
  virtual std::optional<std::string> install_hint(std::string_view tool) const = 0;
};

// The host chosen when the program was built (or the one a ScopedDesktopHost put in its
// place).
const DesktopHost& desktop_host();

// For tests: makes desktop_host() return `host` for the life of the object, then restores the
// one before. Not for use while another thread may construct or destroy one.
class ScopedDesktopHost {
 public:
  explicit ScopedDesktopHost(const DesktopHost& host);
  ~ScopedDesktopHost();
  ScopedDesktopHost(const ScopedDesktopHost&) = delete;
  ScopedDesktopHost& operator=(const ScopedDesktopHost&) = delete;

 private:
  const DesktopHost* previous_;
};

}  // namespace tess::platform
