/*
 * Keeps a process-wide registry of targets being written and of cards being checked. Both are
 * keyed by a normalized, lower-cased path and guarded by one mutex. claim records the calling
 * thread as a target's owner, counting repeated claims by that thread. It refuses when another
 * thread holds the same path, a folder above it or anything below it, or when a check holds any
 * related path. hold_for_check refuses on any related claim, whatever its thread. Claim and
 * CheckHold give their count back on release, which their destructors and move assignments run,
 * and erase the entry at zero.
 */
#include "psp/writers.hpp"

#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errors.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace tess::psp::writers {

namespace fs = std::filesystem;

namespace {

struct Holder {
  std::thread::id owner;
  // A thread may claim the same target again; the entry lives until each of those claims is
  // released.
  std::size_t count = 0;  // claims of the owner on this very target
};

std::mutex& registry_lock() {
  // All three maps are read and changed only while this lock is held.
  static std::mutex lock;
  return lock;
}

std::map<std::string, Holder, std::less<>>& registry() {
  static std::map<std::string, Holder, std::less<>> held;
  return held;
}

// The cards held by checks, by key.
std::map<std::string, std::size_t, std::less<>>& checked() {
  static std::map<std::string, std::size_t, std::less<>> held;
  return held;
}

// "/Volumes/CARD/./ISO//Game.iso" and "/volumes/card/iso/game.ISO" give one key.
std::string key_of(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  // If absolute fails, the path is used as given.
  if (ec) abs = target;
  std::string key = platform::ascii_lower(abs.lexically_normal().generic_string());
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Whether a thread other than `me` holds `key`, a folder above it or anything below it.
bool held_by_another(const std::string& key, std::thread::id me) {
  const auto& held = registry();
  std::string_view k = key;
  // "/a/b/c" is looked up as "/a/b/c", "/a/b", "/a" and then "/"; the walk ends at "/" or at a
  // relative key with no slash left.
  for (;;) {
    auto it = held.find(k);
    if (it != held.end() && it->second.owner != me) return true;
    std::size_t slash = k.rfind('/');
    if (slash == std::string_view::npos || k.size() == 1) break;
    k = k.substr(0, slash == 0 ? 1 : slash);
  }
  // The map is ordered, so keys beginning with "/a/b/" sit together from lower_bound on; the
  // trailing slash keeps "/a/bc" out.
  const std::string below = key == "/" ? key : key + "/";
  for (auto it = held.lower_bound(below); it != held.end() && it->first.starts_with(below); ++it) {
    if (it->second.owner != me) return true;
  }
  return false;
}

// Whether `key`, a folder above it or anything below it is a key of `held`.
template <class Map>
bool related_key(const Map& held, const std::string& key) {
  std::string_view k = key;
  for (;;) {
    if (held.find(k) != held.end()) return true;
    std::size_t slash = k.rfind('/');
    if (slash == std::string_view::npos || k.size() == 1) break;
    k = k.substr(0, slash == 0 ? 1 : slash);
  }
  const std::string below = key == "/" ? key : key + "/";
  auto it = held.lower_bound(below);
  // Related keys are contiguous, so the first key at or after the bound decides.
  return it != held.end() && it->first.starts_with(below);
}

const char* const BEING_CHECKED = "This card is being checked";

}  // namespace

Claim claim(const fs::path& target) {
  std::string key = key_of(target);
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(registry_lock());
  // A check refuses even the caller's own thread.
  if (related_key(checked(), key)) throw Busy(BEING_CHECKED);
  if (held_by_another(key, me)) {
    fs::path norm = target.lexically_normal();
    // A target given with a trailing slash has an empty filename, so the message names its last
    // folder instead.
    if (norm.filename().empty()) norm = norm.parent_path();
    throw Busy(platform::short_path(norm.filename().string()) + " is being written by another job");
  }
  // This is reached only when no other thread holds the key, so the owner stays the same or is
  // new.
  Holder& h = registry()[key];
  h.owner = me;
  ++h.count;
  return Claim(std::move(key));
}

// The moved-from handle is left with an empty key, so its release does nothing and each count is
// given back once.
Claim::Claim(Claim&& other) noexcept : key_(std::exchange(other.key_, {})) {}

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

Claim::~Claim() { release(); }

void Claim::release() noexcept {
  if (key_.empty()) return;
  std::lock_guard lock(registry_lock());
  auto& held = registry();
  if (auto it = held.find(key_); it != held.end() && --it->second.count == 0) held.erase(it);
  key_.clear();
}

// Any thread's claims count here, including the caller's.
bool claimed_within(const fs::path& folder) {
  const std::string key = key_of(folder);
  std::lock_guard lock(registry_lock());
  return related_key(registry(), key);
}

CheckHold hold_for_check(const fs::path& card) {
  std::string key = key_of(card);
  std::lock_guard lock(registry_lock());
  if (related_key(checked(), key)) throw Busy(BEING_CHECKED);
  // A claim refuses a check even when the caller's own thread made it.
  if (related_key(registry(), key)) {
    fs::path norm = card.lexically_normal();
    if (norm.filename().empty()) norm = norm.parent_path();
    throw Busy(platform::short_path(norm.filename().string()) + " is being written by another job");
  }
  // This is reached only when no related key is being checked, so the entry is always new here.
  ++checked()[key];
  return CheckHold(std::move(key));
}

bool being_checked(const fs::path& path) {
  const std::string key = key_of(path);
  std::lock_guard lock(registry_lock());
  return related_key(checked(), key);
}

CheckHold::CheckHold(CheckHold&& other) noexcept : key_(std::exchange(other.key_, {})) {}

CheckHold& CheckHold::operator=(CheckHold&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

CheckHold::~CheckHold() { release(); }

void CheckHold::release() noexcept {
  if (key_.empty()) return;
  std::lock_guard lock(registry_lock());
  auto& held = checked();
  if (auto it = held.find(key_); it != held.end() && --it->second == 0) held.erase(it);
  key_.clear();
}

}  // namespace tess::psp::writers
