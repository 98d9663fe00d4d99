// The Windows desktop, in a minimal form: the program runs, serves and works on folders the
// user types in, but lists no cards, ejects none and shows no choosers (the client offers its
// own folder browser then). File status comes from Windows itself; the log goes to the
// settings folder.
//
// FIXME: cards (removable volumes by drive letter, with their file systems and free space),
// eject, and the shell's choosers are still to come.
#pragma once

#include "platform/desktop_host.hpp"

namespace tess::platform {

class WindowsHost final : public DesktopHost {
 public:
  std::string os_name() const override { return "windows"; }
  std::vector<MountCandidate> mount_candidates() const override { return {}; }
  // The system drive's root ("C:\").
  std::vector<std::string> system_folders() const override;
  bool is_dir(const std::string& path) const override;
  // The serial number of the volume that holds the path.
  std::optional<std::uint64_t> device_id(const std::string& path) const override;
  // Whether the path itself is a symbolic link or a junction (any reparse point).
  bool is_symlink(const std::string& path) const override;
  std::optional<std::string> fs_name(const std::string&) const override { return std::nullopt; }
  std::optional<FsStats> fs_stats(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> eject_tool() const override { return std::nullopt; }
  EjectAnswer eject(const std::string& card_path) const override;
  bool has_native_choosers() const override { return false; }
  std::optional<std::string> choose_folder(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> choose_file(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> log_folder() const override { return std::nullopt; }
  std::optional<std::string> install_hint(std::string_view) const override { return std::nullopt; }
};

}  // namespace tess::platform
