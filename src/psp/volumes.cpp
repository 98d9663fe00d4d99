#include "psp/volumes.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <memory>

#include "platform/text.hpp"

namespace tess::psp::volumes {

namespace detail {

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> _space(
    const platform::VolumeHost& host, const std::string& path) {
  auto stats = host.fs_stats(path);
  if (!stats) return {std::nullopt, std::nullopt};
  return {stats->fragment_size * stats->blocks, stats->fragment_size * stats->blocks_available};
}

std::optional<std::string> _fs_name_from_plist(std::string_view plist_bytes) {
  plist_t root = nullptr;
  plist_from_memory(plist_bytes.data(), static_cast<uint32_t>(plist_bytes.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  // Only string values are names; anything else under these keys counts as absent.
  auto string_at = [&](const char* key) -> std::optional<std::string> {
    plist_t node = plist_dict_get_item(root, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return std::string(text ? text : "", text ? length : 0);
  };
  if (auto name = string_at("FilesystemName"); name && !name->empty()) return name;
  return string_at("FilesystemType");
}

std::optional<std::string> _disk_fs_type(const platform::VolumeHost& host, const std::string& mount,
                                         std::chrono::milliseconds timeout) {
  try {
    platform::ProcessResult run = host.run({.argv = {"diskutil", "info", "-plist", mount},
                                            .output = platform::OutputMode::separate,
                                            .timeout = timeout});
    if (run.timed_out || run.status != 0 || run.out.empty()) return std::nullopt;
    auto name = _fs_name_from_plist(run.out);
    // The name goes out as JSON text, which must be UTF-8.
    if (name && !platform::is_valid_utf8(*name)) return std::nullopt;
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool _warn_fs(const std::optional<std::string>& fs) {
  return fs && !fs->empty() && platform::ascii_lower(*fs).find("fat") == std::string::npos;
}

bool _looks_like_psp_card(const platform::VolumeHost& host, const std::string& path) {
  return host.is_dir(path + "/ISO") || host.is_dir(path + "/PSP");
}

}  // namespace detail

std::vector<VolumeRecord> list_volumes(const platform::VolumeHost& host, ListOptions options) {
  using namespace detail;
  const std::string mount_dir(VOLUMES);
  if (!host.exists(mount_dir)) return {};
  const std::optional<std::uint64_t> boot_device = host.device_id("/");

  std::vector<std::string> names = host.list_dir(mount_dir);
  std::vector<std::pair<std::string, std::string>> keyed;  // (lower-cased, name)
  keyed.reserve(names.size());
  for (auto& name : names) keyed.emplace_back(platform::to_lower(name), std::move(name));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<VolumeRecord> volumes;
  for (const auto& [key, name] : keyed) {
    const std::string path = mount_dir + "/" + name;
    if (!host.is_dir(path) || host.is_symlink(path)) continue;
    std::optional<std::uint64_t> device = host.device_id(path);
    if (!device || (boot_device && *device == *boot_device)) continue;

    VolumeRecord v{.name = name, .path = path};
    std::tie(v.total, v.free) = _space(host, path);
    v.fs = _disk_fs_type(host, path, options.info_timeout);
    v.warn_fs = _warn_fs(v.fs);
    v.is_psp_card = _looks_like_psp_card(host, path);
    volumes.push_back(std::move(v));
  }
  return volumes;
}

}  // namespace tess::psp::volumes
