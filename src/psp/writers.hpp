// One writer per target in the process. Every writer of a final file (a copy, a compressed
// image, a card image, a converted game's folder) claims its target before it creates the
// target's temporary file, and holds it until the result is in place or given up. A second
// job that wants a target held by another fails at once; it never waits.
//
// Claims belong to the calling thread, which is the job's thread: a thread may claim again
// what it already holds, and what lies inside or around it (a card image's folder and then
// each of its files). Targets are compared by their absolute path with "." and ".."
// resolved and letters compared without regard to ASCII case, because the cards' file
// systems ignore case. Any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/errors.hpp"

namespace tess::psp::writers {

// The failure of a claim or a hold: another job or a check has the target.
class Busy : public Error {
 public:
  using Error::Error;
};

// A held target, given back when the claim is destroyed.
class Claim {
 public:
  Claim() = default;
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim();

 private:
  friend Claim claim(const std::filesystem::path& target);
  explicit Claim(std::string key) : key_(std::move(key)) {}
  void release() noexcept;

  std::string key_;  // empty when nothing is held
};

// Takes `target` (a file, or a folder written as a whole) for the calling thread. Throws
// Busy("{name} is being written by another job"), {name} being the target's last path
// component, when another thread holds the target, a folder that holds it or anything
// inside it. Throws Busy("This card is being checked") when the target lies on a card
// that a card check holds (see CheckHold).
Claim claim(const std::filesystem::path& target);

// Whether any thread holds `folder`, a folder above it or anything inside it.
bool claimed_within(const std::filesystem::path& folder);

// A card held by a running card check for its whole life: while it is held no writer may
// claim a target on it, and the routes that write to cards refuse it. Given back when
// destroyed.
class CheckHold {
 public:
  CheckHold() = default;
  CheckHold(CheckHold&& other) noexcept;
  CheckHold& operator=(CheckHold&& other) noexcept;
  CheckHold(const CheckHold&) = delete;
  CheckHold& operator=(const CheckHold&) = delete;
  ~CheckHold();

 private:
  friend CheckHold hold_for_check(const std::filesystem::path& card);
  explicit CheckHold(std::string key) : key_(std::move(key)) {}
  void release() noexcept;

  std::string key_;  // empty when nothing is held
};

// Holds `card` for a check. Throws Busy("{name} is being written by another job") when a
// writer holds anything on it, or Busy("This card is being checked") when another check
// holds it (or a folder around or inside it).
CheckHold hold_for_check(const std::filesystem::path& card);

// Whether `path` is a card held by a check, lies on one or holds one.
bool being_checked(const std::filesystem::path& path);

}  // namespace tess::psp::writers
