// Discovery of the mounted volumes that may be cards: each with its capacity, free space,
// file-system name, a warning for file systems a PSP cannot read, and a hint whether it
// already holds a PSP layout.
//
// Every listing is made afresh from the host; nothing is cached. All contact with the host
// goes through a platform::DesktopHost (the running machine's unless a caller passes another),
// which finds the mounts and names their file systems; the listing's rules here (order,
// pass-overs, the system volume, the warning, the layout hint) hold over any host. Any
// thread; calls share no state.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop_host.hpp"

namespace tess::psp::volumes {

// One mounted volume as the listing reports it; members in the order the API sends them.
struct VolumeRecord {
  std::string name;                    // the mount folder's last component
  std::string path;                    // the mount point
  std::optional<std::string> fs;       // as the host names it; none when it cannot tell
  std::optional<std::uint64_t> total;  // bytes; total and free are both set or both none
  std::optional<std::uint64_t> free;   // bytes an unprivileged user may use
  bool is_psp_card = false;
  bool warn_fs = false;
};
BOOST_DESCRIBE_STRUCT(VolumeRecord, (), (name, path, fs, total, free, is_psp_card, warn_fs))

// The host's mount candidates, ordered by lower-cased name (ties keep the host's order),
// passing over anything that is no folder, a symbolic link, without a device id, or on the
// device of one of the host's system folders ("/" among them). A problem with one volume never
// fails the listing; the host's failure to list its mount folder passes on (NotFound or
// Error). Queries the volumes one after another.
std::vector<VolumeRecord> list_volumes(
    const platform::DesktopHost& host = platform::desktop_host());

// What a card is taken for: a check fills its whole file system; the contents routes clean
// up and remove games in it.
enum class CardUse { check, contents };

// Why the folder `card` may not be taken as a card for `use`, or none when it may. A card
// is named by its absolute path, free of symbolic links, and is a folder that does not lie
// on the volume of one of the host's system folders ("/", the system's own, the home
// folder). It is taken when it is the mount point of one of the host's mount
// candidates or the root of its own mounted file system; for `contents` also when it holds
// the PSP layout (a folder "ISO" or "PSP"). Never throws.
std::optional<std::string> card_refusal(
    const std::string& card, CardUse use,
    const platform::DesktopHost& host = platform::desktop_host());

namespace detail {

// (total, free) in bytes for the file system that holds the path, or (none, none).
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> space(
    const platform::DesktopHost& host, const std::string& path);

// Whether a file system of that name calls for the warning: a named one without "FAT".
bool warn_fs(const std::optional<std::string>& fs);

// Whether the path holds a folder "ISO" or a folder "PSP" (links followed).
bool looks_like_psp_card(const platform::DesktopHost& host, const std::string& path);

}  // namespace detail

}  // namespace tess::psp::volumes
