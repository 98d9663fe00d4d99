// The host operations behind the volume listing: folder listing, file status, file-system
// statistics and the child processes of the host's disk tool. The listing's rules work only
// through this interface, so tests can hand them a host of their own (a fake mount folder,
// a boot device of their choosing, a disk tool that hangs) on any machine.
//
// Implementations must be usable from any thread at once; the real one keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tess::platform {

// File-system statistics, counted in fragments.
struct FsStats {
  std::uint64_t fragment_size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocks_available = 0;  // to unprivileged users
};

class VolumeHost {
 public:
  virtual ~VolumeHost() = default;

  // Whether the path exists (following links).
  virtual bool exists(const std::string& path) const = 0;
  // The names in a folder, in the order the host gives them, without "." and "..".
  // Throws NotFound or Error with the platform's description.
  virtual std::vector<std::string> list_dir(const std::string& path) const = 0;
  // Whether the path is a folder, following links; false when its status cannot be read.
  virtual bool is_dir(const std::string& path) const = 0;
  // Whether the path itself is a symbolic link (not following it).
  virtual bool is_symlink(const std::string& path) const = 0;
  // The device id of the path, following links; none when its status cannot be read.
  virtual std::optional<std::uint64_t> device_id(const std::string& path) const = 0;
  // The statistics of the file system that holds the path; none when they cannot be read.
  virtual std::optional<FsStats> fs_stats(const std::string& path) const = 0;
  // Runs a child process as run_process does (and throws as it does).
  virtual ProcessResult run(const ProcessOptions& options) const = 0;
};

// The running machine.
const VolumeHost& real_volume_host();

}  // namespace tess::platform
