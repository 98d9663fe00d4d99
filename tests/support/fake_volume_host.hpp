// An in-memory host for the volume listing: a mount folder with entries of any kind, a boot
// folder "/" with a device id of the test's choosing, file-system statistics that may fail,
// and a disk tool whose answer the test scripts. Records every child process it is asked
// to run. Fill it before use; not for use from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/volume_host.hpp"

namespace tess::test {

class FakeVolumeHost : public platform::VolumeHost {
 public:
  struct Node {
    bool dir = true;
    bool link = false;
    std::optional<std::uint64_t> device = 2;  // none: its status cannot be read
    std::optional<platform::FsStats> stats = platform::FsStats{512, 100, 40};
  };

  bool mount_dir_exists = true;
  std::optional<std::string> list_failure;  // list_dir throws Error with this message
  std::vector<std::string> listing;         // the mount folder's names, in host order
  std::map<std::string, Node> nodes;        // by full path; "/" is the boot folder
  // The disk tool's answer; unset: the tool is missing.
  std::function<platform::ProcessResult(const platform::ProcessOptions&)> on_run;
  mutable std::vector<platform::ProcessOptions> runs;

  FakeVolumeHost() { nodes["/"] = Node{.device = 1}; }

  // An entry of the mount folder.
  Node& add(const std::string& name, const Node& node) {
    listing.push_back(name);
    return nodes["/Volumes/" + name] = node;
  }
  Node& add(const std::string& name) { return add(name, Node()); }

  bool exists(const std::string& path) const override {
    return path == "/Volumes" ? mount_dir_exists : nodes.contains(path);
  }
  std::vector<std::string> list_dir(const std::string& path) const override {
    if (path != "/Volumes") throw NotFound("not a mount folder: " + path);
    if (list_failure) throw Error(*list_failure);
    return listing;
  }
  bool is_dir(const std::string& path) const override {
    auto it = nodes.find(path);
    return it != nodes.end() && it->second.device && it->second.dir;
  }
  bool is_symlink(const std::string& path) const override {
    auto it = nodes.find(path);
    return it != nodes.end() && it->second.link;
  }
  std::optional<std::uint64_t> device_id(const std::string& path) const override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return std::nullopt;
    return it->second.device;
  }
  std::optional<platform::FsStats> fs_stats(const std::string& path) const override {
    auto it = nodes.find(path);
    if (it == nodes.end()) return std::nullopt;
    return it->second.stats;
  }
  platform::ProcessResult run(const platform::ProcessOptions& options) const override {
    runs.push_back(options);
    if (!on_run) throw NotFound("No such file or directory: '" + options.argv.at(0) + "'");
    return on_run(options);
  }
};

}  // namespace tess::test
