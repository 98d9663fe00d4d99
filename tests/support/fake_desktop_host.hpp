// An in-memory desktop host for the listing's rules and the routes: mount candidates, folders
// with device ids and statistics of the test's choosing, file-system names, an eject answer,
// chooser answers, and a record of every eject and chooser call. Fill it before use; its
// calls may then come from any thread (the routes run on the server's threads).
//
// MacHostInUse puts the macOS host (with the real machine and PATH under it) in place of the
// built-in one for the life of the object, for tests of macOS behaviour on any system.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_host.hpp"
#include "platform/errors.hpp"
#include "platform/mac_host.hpp"

namespace tess::test {

// A folder of the fake host.
struct FakeFolder {
  bool dir = true;
  bool link = false;
  std::optional<std::uint64_t> device = 2;  // none: its status cannot be read
  std::optional<platform::FsStats> stats = platform::FsStats{512, 100, 40};
};

class FakeDesktopHost : public platform::DesktopHost {
 public:
  using Node = FakeFolder;

  std::string os = "linux";
  std::optional<std::string> list_failure;  // mount_candidates throws Error with this message
  std::vector<platform::MountCandidate> candidates;
  std::vector<std::string> system = {"/"};
  std::map<std::string, Node> nodes;              // by full path; "/" is the system volume
  std::map<std::string, std::string> fs_names;    // by mount point; absent: none
  std::optional<std::string> tool = "udisksctl";  // eject_tool
  platform::EjectAnswer eject_answer{true, "Ejected — safe to remove."};
  bool native = false;
  std::optional<std::string> chosen;  // what either chooser answers
  std::optional<std::filesystem::path> logs;
  std::map<std::string, std::string> hints;  // install hints by tool

  FakeDesktopHost() { nodes["/"] = Node{.device = 1}; }

  // A mounted volume at `mount_point`, listed in the order of the calls.
  Node& add(const std::string& mount_point, const Node& node) {
    candidates.push_back({.mount_point = mount_point, .device = "/dev/fake", .fs_type = "vfat"});
    return nodes[mount_point] = node;
  }
  Node& add(const std::string& mount_point) { return add(mount_point, Node()); }

  // Every eject and chooser call, in order: "eject <path>", "choose_folder <prompt>",
  // "choose_file <prompt>".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string os_name() const override { return os; }
  std::vector<platform::MountCandidate> mount_candidates() const override {
    if (list_failure) throw Error(*list_failure);
    return candidates;
  }
  std::vector<std::string> system_folders() const override { return system; }
  bool is_dir(const std::string& path) const override {
    auto it = nodes.find(path);
    return it != nodes.end() && it->second.device && it->second.dir;
  }
  std::optional<std::uint64_t> device_id(const std::string& path) const override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return std::nullopt;
    return it->second.device;
  }
  bool is_symlink(const std::string& path) const override {
    auto it = nodes.find(path);
    return it != nodes.end() && it->second.link;
  }
  std::optional<std::string> fs_name(const std::string& mount_point) const override {
    auto it = fs_names.find(mount_point);
    if (it == fs_names.end()) return std::nullopt;
    return it->second;
  }
  std::optional<platform::FsStats> fs_stats(const std::string& path) const override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return std::nullopt;
    return it->second.stats;
  }
  std::optional<std::string> eject_tool() const override { return tool; }
  platform::EjectAnswer eject(const std::string& card_path) const override {
    record("eject " + card_path);
    return eject_answer;
  }
  bool has_native_choosers() const override { return native; }
  std::optional<std::string> choose_folder(std::string_view prompt) const override {
    record("choose_folder " + std::string(prompt));
    return native ? chosen : std::nullopt;
  }
  std::optional<std::string> choose_file(std::string_view prompt) const override {
    record("choose_file " + std::string(prompt));
    return native ? chosen : std::nullopt;
  }
  std::optional<std::filesystem::path> log_folder() const override { return logs; }
  std::optional<std::string> install_hint(std::string_view tool_name) const override {
    auto it = hints.find(std::string(tool_name));
    if (it == hints.end()) return std::nullopt;
    return it->second;
  }

 private:
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// The machine's own host in place of the built-in one for the scope, except that it keeps
// no system folders: a folder of the test on this machine's disk then counts as one on a
// card's disk, for tests of what the card routes do inside a card folder. (What they refuse
// is tested with the machine's own host.)
class OffSystemDiskHost final : public platform::DesktopHost {
 public:
  OffSystemDiskHost() : real_(platform::desktop_host()), use_(*this) {}

  std::string os_name() const override { return real_.os_name(); }
  std::vector<platform::MountCandidate> mount_candidates() const override {
    return real_.mount_candidates();
  }
  std::vector<std::string> system_folders() const override { return {}; }
  bool is_dir(const std::string& path) const override { return real_.is_dir(path); }
  std::optional<std::uint64_t> device_id(const std::string& path) const override {
    return real_.device_id(path);
  }
  bool is_symlink(const std::string& path) const override { return real_.is_symlink(path); }
  std::optional<std::string> fs_name(const std::string& mount_point) const override {
    return real_.fs_name(mount_point);
  }
  std::optional<platform::FsStats> fs_stats(const std::string& path) const override {
    return real_.fs_stats(path);
  }
  std::optional<std::string> eject_tool() const override { return real_.eject_tool(); }
  platform::EjectAnswer eject(const std::string& card_path) const override {
    return real_.eject(card_path);
  }
  bool has_native_choosers() const override { return false; }
  std::optional<std::string> choose_folder(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> choose_file(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> log_folder() const override { return real_.log_folder(); }
  std::optional<std::string> install_hint(std::string_view tool) const override {
    return real_.install_hint(tool);
  }

 private:
  const platform::DesktopHost& real_;
  platform::ScopedDesktopHost use_;
};

// The macOS host over the real machine in place of the built-in host, for the scope.
class MacHostInUse {
 public:
  explicit MacHostInUse(platform::MacHostOptions options = {})
      : host_(platform::real_volume_host(), options), use_(host_) {}
  const platform::MacHost& host() const { return host_; }

 private:
  platform::MacHost host_;
  platform::ScopedDesktopHost use_;
};

}  // namespace tess::test
