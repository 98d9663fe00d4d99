/*
 * Implements the card listing and the card test over a DesktopHost. list_volumes reads the host's
 * mount candidates, sorts them by lower-cased name, drops those that are not plain folders or that
 * share a device with a system folder, and fills each record through the detail helpers.
 * card_refusal runs a chain of checks on one path and returns the first reason found to refuse it.
 * Both compare device ids, so the system folders are queried afresh on every call.
 */
#include "psp/volumes.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace tess::psp::volumes {

namespace detail {

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> space(
    const platform::DesktopHost& host, const std::string& path) {
  auto stats = host.fs_stats(path);
  if (!stats) return {std::nullopt, std::nullopt};
  // Both sizes come from one fs_stats call, so they are set or missing together; 4096-byte
  // fragments with 1,000,000 blocks give a total of 4,096,000,000.
  return {stats->fragment_size * stats->blocks, stats->fragment_size * stats->blocks_available};
}

bool warn_fs(const std::optional<std::string>& fs) {
  // Lower-casing first lets "FAT32", "vfat" and "exFAT" all match "fat"; a missing or empty name
  // never warns.
  return fs && !fs->empty() && platform::ascii_lower(*fs).find("fat") == std::string::npos;
}

bool looks_like_psp_card(const platform::DesktopHost& host, const std::string& path) {
  return host.is_dir(path + "/ISO") || host.is_dir(path + "/PSP");
}

}  // namespace detail

std::optional<std::string> card_refusal(const std::string& card, CardUse use,
                                        const platform::DesktopHost& host) {
  std::string path = card;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.find('\0') != std::string::npos || !host.is_dir(path)) {
    return "Card path not found: " + card;
  }
  if (!path.starts_with("/")) return "A card is named by its full path, not " + card;
  // Any path that resolve_path rewrites is refused, so the device and mount comparisons below work
  // on the card's own path.
  if (platform::resolve_path(path).string() != path) {
    return card + " leads through a symbolic link or \".\" names: choose the card itself";
  }
  const std::optional<std::uint64_t> device = host.device_id(path);
  if (!device) return "Card path not found: " + card;
  for (const auto& folder : host.system_folders()) {
    // A system folder without a device id compares unequal to the card's device and protects
    // nothing.
    if (host.device_id(folder) == device) {
      return card + " lies on the disk of the system or of the home folder, not on a card";
    }
  }
  // A failed listing is swallowed so that the parent-device test below can still accept the path.
  try {
    for (const auto& c : host.mount_candidates()) {
      if (c.mount_point == path) return std::nullopt;
    }
  } catch (const Error&) {
    // No listing: the card may still be the root of its own mount.
  }
  // "/Volumes/CARD" gives "/Volumes"; "/CARD" has its slash at 0, and max with 1 gives "/"; "/" is
  // its own parent, so it never passes the next test.
  const std::string parent =
      path == "/" ? path : path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  // A device that differs from the parent's marks a mount boundary at the path itself.
  if (host.device_id(parent) != device) return std::nullopt;  // the root of its own mount
  if (use == CardUse::contents && detail::looks_like_psp_card(host, path)) return std::nullopt;
  return use == CardUse::check
             ? card + " is not a card: the check works only on the root of a mounted card"
             : card +
                   " is not a card: it is neither a mounted card nor a folder with a PSP "
                   "layout";
}

std::vector<VolumeRecord> list_volumes(const platform::DesktopHost& host) {
  using namespace detail;
  std::vector<platform::MountCandidate> candidates = host.mount_candidates();
  // With no candidates, the system folders are never queried.
  if (candidates.empty()) return {};
  // The devices of the system's own folders; one whose status cannot be read protects none.
  std::vector<std::uint64_t> system_devices;
  for (const auto& folder : host.system_folders()) {
    if (auto device = host.device_id(folder)) system_devices.push_back(*device);
  }

  std::vector<std::pair<std::string, std::string>> keyed;  // (lower-cased name, mount point)
  keyed.reserve(candidates.size());
  for (auto& c : candidates) {
    std::string path = std::move(c.mount_point);
    // A mount point without a slash has find_last_of return npos; npos + 1 wraps to 0, so the
    // whole string becomes the name.
    std::string name = path.substr(path.find_last_of('/') + 1);
    keyed.emplace_back(platform::to_lower(name), std::move(path));
  }
  // A stable sort keeps the host's order among equal names, such as two mounts named "CARD" in
  // different folders.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<VolumeRecord> volumes;
  for (const auto& [key, path] : keyed) {
    // Symbolic links are passed over even when they lead to a folder.
    if (!host.is_dir(path) || host.is_symlink(path)) continue;
    std::optional<std::uint64_t> device = host.device_id(path);
    if (!device ||
        std::find(system_devices.begin(), system_devices.end(), *device) != system_devices.end()) {
      continue;
    }

    VolumeRecord v{.name = path.substr(path.find_last_of('/') + 1), .path = path};
    std::tie(v.total, v.free) = space(host, path);
    v.fs = host.fs_name(path);
    v.warn_fs = warn_fs(v.fs);
    v.is_psp_card = looks_like_psp_card(host, path);
    volumes.push_back(std::move(v));
  }
  return volumes;
}

}  // namespace tess::psp::volumes
