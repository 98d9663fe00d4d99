/*
 * Finds cards on macOS by listing /Volumes, names their file systems by reading the plist that
 * `diskutil info -plist` writes, ejects them with `diskutil eject`, and shows choosers by running
 * an AppleScript `choose` command through `osascript`. `run_tool` wraps `base_.run` and throws
 * when a run times out or its output is not valid UTF-8; `eject` and `run_chooser` use it.
 * `fs_name` calls `base_.run` directly and makes its own checks. Every public method catches
 * exceptions and answers none or a failed `EjectAnswer`.
 */
#include "platform/mac_host.hpp"

#include <plist/plist.h>

#include <cstdio>
#include <memory>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace tess::platform {

namespace {

constexpr const char* VOLUMES = "/Volumes";

// 30000 ms gives "30 seconds", and 1500 ms gives "1.5 seconds".
std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  if (d.count() % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld seconds", static_cast<long long>(d.count() / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%g seconds", static_cast<double>(d.count()) / 1000.0);
  }
  return buf;
}

// Runs the tool and returns its result, or throws with a description of why it gave none.
ProcessResult run_tool(const VolumeHost& host, std::vector<std::string> argv,
                       std::chrono::milliseconds timeout) {
  // `argv` needs at least two entries, or `at` throws; the result is used in error texts such as
  // "diskutil eject".
  std::string what = argv.at(0) + " " + argv.at(1);
  ProcessResult r =
      host.run({.argv = std::move(argv), .output = OutputMode::separate, .timeout = timeout});
  if (r.timed_out) throw Error(what + " did not finish within " + seconds_text(timeout));
  if (!is_valid_utf8(r.out) || !is_valid_utf8(r.err)) {
    throw Error("the output of " + what + " is not valid UTF-8");
  }
  return r;
}

}  // namespace

MacHost::MacHost(const VolumeHost& base, MacHostOptions options) : base_(base), options_(options) {}

std::vector<MountCandidate> MacHost::mount_candidates() const {
  // With no /Volumes folder, there are no candidates.
  if (!base_.exists(VOLUMES)) return {};
  std::vector<MountCandidate> out;
  for (auto& name : base_.list_dir(VOLUMES)) {
    out.push_back({.mount_point = std::string(VOLUMES) + "/" + name});
  }
  return out;
}

std::optional<std::string> MacHost::fs_name_from_plist(std::string_view plist_bytes) {
  plist_t root = nullptr;
  // libplist reads XML or binary plists. On failure, `root` stays null.
  plist_from_memory(plist_bytes.data(), static_cast<uint32_t>(plist_bytes.size()), &root);
  if (!root) return std::nullopt;
  // Frees `root` on every return. The string pointer read below points into `root`, so it is
  // copied into a `std::string` before the guard frees it.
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
  // A non-empty FilesystemName wins. Otherwise FilesystemType is returned, which may itself be
  // none or empty.
  if (auto name = string_at("FilesystemName"); name && !name->empty()) return name;
  return string_at("FilesystemType");
}

std::optional<std::string> MacHost::fs_name(const std::string& mount_point) const {
  try {
    ProcessResult run = base_.run({.argv = {"diskutil", "info", "-plist", mount_point},
                                   .output = OutputMode::separate,
                                   .timeout = options_.info_timeout});
    // A failed or empty run gives none, and nothing is parsed.
    if (run.timed_out || run.status != 0 || run.out.empty()) return std::nullopt;
    auto name = fs_name_from_plist(run.out);
    // The name goes out as JSON text, which must be UTF-8.
    if (name && !is_valid_utf8(*name)) return std::nullopt;
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

EjectAnswer MacHost::eject(const std::string& card_path) const {
  try {
    ProcessResult r = run_tool(base_, {"diskutil", "eject", card_path}, options_.eject_timeout);
    if (r.status == 0) return {true, "Ejected — safe to remove."};
    // Standard error that holds only white space still wins, and then trims to nothing.
    const std::string& words = !r.err.empty() ? r.err : !r.out.empty() ? r.out : "Could not eject";
    return {false, trim(words)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::optional<std::string> MacHost::run_chooser(std::string_view kind,
                                                std::string_view prompt) const {
  // For example, kind "folder" and the prompt Pick "A" give: POSIX path of (choose folder with
  // prompt "Pick \"A\"").
  std::string line = "POSIX path of (choose " + std::string(kind) + " with prompt \"" +
                     applescript_string(prompt) + "\")";
  try {
    ProcessResult r = run_tool(base_, {"osascript", "-e", line}, options_.chooser_timeout);
    if (r.status != 0) return std::nullopt;  // cancelled, or the script failed
    return trim(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> MacHost::choose_folder(std::string_view prompt) const {
  auto path = run_chooser("folder", prompt);
  if (!path) return std::nullopt;
  while (!path->empty() && path->back() == '/') path->pop_back();
  if (path->empty()) return "/";
  return path;
}

std::optional<std::string> MacHost::choose_file(std::string_view prompt) const {
  auto path = run_chooser("file", prompt);
  if (!path || path->empty()) return std::nullopt;
  return path;
}

// Escapes only the backslash and the double quote, so that the prompt stays inside one AppleScript
// string: a\b becomes a\\b.
std::string MacHost::applescript_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::filesystem::path> MacHost::log_folder() const {
  std::filesystem::path dir = home_dir() / "Library" / "Logs";
  // None when the user's Logs folder does not exist.
  if (!is_dir(dir.string())) return std::nullopt;
  return dir;
}

std::optional<std::string> MacHost::install_hint(std::string_view tool) const {
  if (tool == "maxcso") return "brew install maxcso";
  return std::nullopt;
}

std::vector<std::string> MacHost::system_folders() const { return {"/", home_dir().string()}; }

}  // namespace tess::platform
