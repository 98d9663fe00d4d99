// Golden-card images: a card's whole contents saved as a card image in the settings folder,
// and written back onto any number of other cards.
//
// A card image is a folder "card-images/<slug>" holding "data" (the card's files at their
// paths relative to the card root) and "manifest.json". The manifest's "empty_folders" lists
// the card's folders that hold nothing captured (its layout: "PSP/SAVEDATA", ...), which
// apply creates; an image whose manifest lacks it is applied with its files alone. Capture
// leaves out the bookkeeping files that macOS puts on removable volumes (SKIP and names
// beginning with "._"). Files are copied with transfer::copy_files, unverified, so a
// destination file is only ever replaced by a complete copy that is already on stable
// storage.
//
// Nothing is held in memory: each listing reads the folders afresh. A capture holds its
// image folder, and every copy its target file (psp/writers.hpp), so a second capture of one
// image, or a second job writing the same file of a card, fails with "{name} is being
// written by another job"; nothing keeps applies and deletes of one image apart. Every
// function may be called from any thread; the progress callback runs on the calling thread.
// Failures are tess::NotFound ("Card not found: {card}", "image not found", or a path that
// vanished) or tess::Error.
#pragma once

#include <array>
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stop.hpp"

namespace tess::psp::clone {

// "card-images" in the settings folder; follows $HOME at each call. Created by the first
// capture.
std::filesystem::path images_dir();

// The names that macOS keeps for itself on removable volumes. Any name beginning with "._"
// (resource-fork companions) is left out as well.
inline constexpr std::array<std::string_view, 7> SKIP = {".apDisk",
                                                         ".Trashes",
                                                         ".DS_Store",
                                                         ".fseventsd",
                                                         ".Spotlight-V100",
                                                         ".TemporaryItems",
                                                         "System Volume Information"};

// (bytes written so far in this capture or apply, size of all selected files).
using CloneProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a capture returns: the manifest's five members, then the image's slug.
struct CaptureResult {
  std::string name;  // as the request gave it
  double created = 0.0;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::string source;  // the card path in normal form
  std::string slug;
};
BOOST_DESCRIBE_STRUCT(CaptureResult, (), (name, created, bytes, files, source, slug))

struct ApplyResult {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(ApplyResult, (), (files, bytes))

// The manifests of all images, each with "slug" set to its folder name, ordered by folder
// name in code-point order. Images whose manifest is missing, unreadable, not JSON or not
// an object are left out. Throws only when IMAGES_DIR exists but cannot be listed.
std::vector<boost::json::object> list_images();

// What capture and apply throw when stopped: `files` files (of `bytes` bytes) had been
// written whole, the one being written when the stop came was not (its target as it was),
// and for a capture, whether the image was removed (a new image) or is kept (an existing
// one, its manifest rewritten to describe what its data folder now holds).
class CloneStopped : public Cancelled {
 public:
  CloneStopped(std::uint64_t files_in_place, std::uint64_t bytes_in_place, bool removed)
      : files(files_in_place), bytes(bytes_in_place), image_removed(removed) {}
  std::uint64_t files;
  std::uint64_t bytes;
  bool image_removed;
};

// Copies the card into the image named by slug(name) (reusing an existing one: files at the
// same paths are replaced, others stay) and then writes its manifest, with the card's empty
// folders (empty_folders) after the five members of the result. Throws NotFound
// "Card not found: {card}" when `card` is not a folder. When stopped through `stop`, a new
// image is removed whole; an image that had a manifest before keeps every file whole and
// gets a manifest that counts what its data folder now holds ("source" the card it was
// being captured from); then CloneStopped.
CaptureResult capture(const std::string& card, const std::string& name,
                      const CloneProgress& progress = nullptr, std::stop_token stop = {});

// Creates the empty folders that the image's manifest records (those that are not a plain
// relative path are passed over), then copies every file of the image onto the card,
// replacing files at the same paths and leaving every other file alone. Nothing inside the
// card's PSP/SAVEDATA is written or created (saves::in_savedata): the card's saves stay. Throws
// NotFound "image not found" for a slug that is not a plain folder name or names no image, then
// "Card not found: {card}"; CloneStopped when stopped through `stop`.
ApplyResult apply(const std::string& slug, const std::string& card,
                  const CloneProgress& progress = nullptr, std::stop_token stop = {});

// Removes the image's folder, ignoring every failure on the way. True when the folder
// existed. A slug that is not a plain folder name touches nothing and gives false.
// (`delete` itself is a C++ keyword.)
bool delete_(const std::string& slug);

namespace detail {

// ASCII letters, digits, "_" and "-" kept, spaces trimmed and then each made a "-";
// "image" when nothing is left. Never empty, never holds "/", "\" or ".".
std::string slug(std::string_view name);

// Whether a single path component is host bookkeeping (in SKIP or beginning with "._").
bool skip(const std::filesystem::path& name);

enum class SkipRule { apply, ignore };

// The files of the tree under `root`, as paths relative to it, in walk order: every depth,
// hidden names included, links to files taken as files, links to folders not entered. With
// SkipRule::apply a file is left out when its name or any folder on its path below `root`
// is skipped. Throws when a folder cannot be listed.
std::vector<std::filesystem::path> files(const std::filesystem::path& root,
                                         SkipRule rule = SkipRule::apply);

// The folders of the tree under `root` that hold no file or folder that a capture takes
// (what is left out by the skip rule does not count), as paths relative to it in walk
// order. Folders reached through links are neither entered nor listed. Creating these
// (with their parents) and the captured files rebuilds the whole folder tree.
std::vector<std::filesystem::path> empty_folders(const std::filesystem::path& root);

// "/Volumes//CARD/./" -> "/Volumes/CARD": repeated "/" collapsed, "." components and a
// trailing "/" removed, ".." kept.
std::string normal_path(std::string_view path);

}  // namespace detail

}  // namespace tess::psp::clone
