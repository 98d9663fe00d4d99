// The macOS desktop: cards are the folders under "/Volumes", `diskutil` names their file
// systems and ejects them, `osascript` shows the standard choosers, logs go to "Library/Logs"
// and outside tools come from Homebrew.
//
// Nothing here needs macOS to build or run: the host reaches the machine only through a
// VolumeHost (files and child processes), so the same rules are exercised on any system with
// stand-in tools on PATH or with an in-memory VolumeHost.
#pragma once

#include <chrono>

#include "platform/desktop_host.hpp"

namespace tess::platform {

struct MacHostOptions {
  // `diskutil info -plist`, `diskutil eject`, and the choosers' `osascript`.
  std::chrono::milliseconds info_timeout = std::chrono::seconds(6);
  std::chrono::milliseconds eject_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds chooser_timeout = std::chrono::seconds(300);
};

class MacHost final : public DesktopHost {
 public:
  explicit MacHost(const VolumeHost& base = real_volume_host(), MacHostOptions options = {});

  std::string os_name() const override { return "macos"; }
  // Every entry of "/Volumes" in the order the folder gives them; nothing when there is no
  // such folder. Throws when it exists but cannot be listed.
  std::vector<MountCandidate> mount_candidates() const override;
  // The system's own folders and the user's home folder: neither is ever a card.
  std::vector<std::string> system_folders() const override;
  bool is_dir(const std::string& path) const override { return base_.is_dir(path); }
  std::optional<std::uint64_t> device_id(const std::string& path) const override {
    return base_.device_id(path);
  }
  bool is_symlink(const std::string& path) const override { return base_.is_symlink(path); }
  // What `diskutil info -plist <mount>` reports ("FilesystemName", else "FilesystemType"), or
  // none on any failure (tool missing, time-out, non-zero status, no output, no dictionary,
  // a name that is not UTF-8).
  std::optional<std::string> fs_name(const std::string& mount_point) const override;
  std::optional<FsStats> fs_stats(const std::string& path) const override {
    return base_.fs_stats(path);
  }
  std::optional<std::string> eject_tool() const override { return "diskutil"; }
  // `diskutil eject <card>`: ok with "Ejected — safe to remove." when it exits with 0;
  // otherwise the tool's own words (standard error, else standard output, else "Could not
  // eject", trimmed), or the description of a failure to run it.
  EjectAnswer eject(const std::string& card_path) const override;
  bool has_native_choosers() const override { return true; }
  // `osascript -e 'POSIX path of (choose folder with prompt "…")'`.
  std::optional<std::string> choose_folder(std::string_view prompt) const override;
  std::optional<std::string> choose_file(std::string_view prompt) const override;
  std::optional<std::filesystem::path> log_folder() const override;
  std::optional<std::string> install_hint(std::string_view tool) const override;

  // The name read from the property list `diskutil info -plist` prints, or none.
  static std::optional<std::string> fs_name_from_plist(std::string_view plist_bytes);
  // The text as the content of an AppleScript string literal: backslashes and double quotes
  // escaped with a backslash, everything else as it is.
  static std::string applescript_string(std::string_view text);

 private:
  std::optional<std::string> run_chooser(std::string_view kind, std::string_view prompt) const;

  const VolumeHost& base_;
  MacHostOptions options_;
};

}  // namespace tess::platform
