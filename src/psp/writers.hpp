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

namespace tess::psp::writers {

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
// Error("{name} is being written by another job"), {name} being the target's last path
// component, when another thread holds the target, a folder that holds it or anything
// inside it.
Claim claim(const std::filesystem::path& target);

}  // namespace tess::psp::writers
