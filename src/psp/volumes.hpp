// Discovery of the volumes mounted under the host's mount folder: each with its capacity,
// free space, file-system name, a warning for file systems a PSP cannot read, and a hint
// whether it already holds a PSP layout.
//
// Every listing is made afresh from the host; nothing is cached. All contact with the host
// goes through a platform::VolumeHost (the real machine unless a caller passes another), so
// the rules here hold over any host. Any thread; calls share no state.
#pragma once

#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/volume_host.hpp"

namespace tess::psp::volumes {

inline constexpr std::string_view VOLUMES = "/Volumes";

// One mounted volume as the listing reports it; members in the order the API sends them.
struct VolumeRecord {
  std::string name;
  std::string path;
  std::optional<std::string> fs;       // as the disk tool names it; none when it cannot tell
  std::optional<std::uint64_t> total;  // bytes; total and free are both set or both none
  std::optional<std::uint64_t> free;   // bytes an unprivileged user may use
  bool is_psp_card = false;
  bool warn_fs = false;
};
BOOST_DESCRIBE_STRUCT(VolumeRecord, (), (name, path, fs, total, free, is_psp_card, warn_fs))

struct ListOptions {
  // How long one `diskutil info` may take before it is killed and the volume's file system
  // counts as unknown.
  std::chrono::milliseconds info_timeout = std::chrono::seconds(6);
};

// The volumes under VOLUMES, ordered by lower-cased name (ties keep the host's order),
// passing over anything that is no folder, a symbolic link, without a device id, or on the
// boot device. A missing mount folder gives an empty list; a problem with one volume never
// fails the listing. Throws NotFound or Error only when the mount folder exists but cannot
// be listed. Queries the volumes one after another, one `diskutil` run each.
std::vector<VolumeRecord> list_volumes(
    const platform::VolumeHost& host = platform::real_volume_host(), ListOptions options = {});

namespace detail {

// (total, free) in bytes for the file system that holds the path, or (none, none).
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> _space(
    const platform::VolumeHost& host, const std::string& path);

// The file-system name that `diskutil info -plist <mount>` reports, or none on any failure
// (tool missing, time-out, non-zero status, no output, no dictionary).
std::optional<std::string> _disk_fs_type(const platform::VolumeHost& host, const std::string& mount,
                                         std::chrono::milliseconds timeout);

// The name read from the property list `diskutil info -plist` prints, or none.
std::optional<std::string> _fs_name_from_plist(std::string_view plist_bytes);

// Whether a file system of that name calls for the warning: a named one without "FAT".
bool _warn_fs(const std::optional<std::string>& fs);

// Whether the path holds a folder "ISO" or a folder "PSP" (links followed).
bool _looks_like_psp_card(const platform::VolumeHost& host, const std::string& path);

}  // namespace detail

}  // namespace tess::psp::volumes
