// Work inside one card's folder tree that cannot be led out of it. A CardFolder holds a
// folder of the card open by descriptor; every folder below is reached from the one above
// it, one name at a time, without following a symbolic link and without entering another
// mounted file system, and every file is made, opened and removed relative to the folder
// that holds it. So a link on the card, a file system mounted below it, or a folder
// swapped for a link while the work goes on (rename with exchange) never leads the work
// to anything that is not the card's: the worst a swap can do is make a name vanish.
// Windows has no calls relative to an open folder: there a CardFolder keeps its folder's path
// and checks each folder on the way (a plain folder, no link or junction, on the card's
// volume), which a swap between that check and the use of the path can still defeat
// (card_root_windows.cpp).
//
// A CardFolder owns its descriptor; it stays valid when its path goes (a card unmounted
// lazily, a folder renamed), and removals through it still reach the card then. Moves only.
// A CardFolder may be used from any thread, but one folder's listing is not to be shared
// by two threads at once. Failures are NotFound (a missing name) and Error (anything else,
// a link or another file system in the way among them), with the platform's description.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file.hpp"

namespace tess::platform {

// One name in a card folder, as it is (links not followed).
struct CardEntry {
  std::string name;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;  // a file's size; 0 for anything else
  bool other_fs = false;   // a folder that is the root of another mounted file system
};

class CardFolder {
 public:
  // The card's root folder `path` (absolute; itself no link). Throws NotFound when it is
  // missing or no folder, Error otherwise.
  static CardFolder open_root(const std::string& path);

  CardFolder(CardFolder&& other) noexcept;
  CardFolder& operator=(CardFolder&& other) noexcept;
  CardFolder(const CardFolder&) = delete;
  CardFolder& operator=(const CardFolder&) = delete;
  ~CardFolder();

  // The path the folder had when it was opened, for messages.
  const std::string& path() const { return path_; }

  // The names the folder holds, without "." and "..", in the order the file system gives
  // them. Names whose status cannot be read are left out.
  std::vector<CardEntry> entries() const;
  // One name's status; none when it is not there.
  std::optional<CardEntry> entry(std::string_view name) const;

  // The folder `name` of this folder: throws NotFound when there is none, Error when the
  // name is a link, no folder, or another mounted file system.
  CardFolder folder(std::string_view name) const;
  // The folder at `rel` ("a/b/c", relative to this folder; "" is this folder), reached one
  // name at a time as folder() does.
  CardFolder reach(std::string_view rel) const;
  // Creates the folder `name`; returns 0 or the errno value (EEXIST when the name is taken).
  int make_folder(std::string_view name) const;

  // Opens the file `name` of this folder as `options` say, never through a link (a link
  // there fails). New files are made as File::open makes them. On failure the File is not
  // open and `ec` says why.
  File open_file(std::string_view name, const OpenOptions& options, std::error_code& ec) const;

  // Removes the plain file `name` (a link is removed itself, never what it points to).
  // Returns 0 or the errno value: EISDIR for a folder, ENOENT when the name is not there.
  int remove_file(std::string_view name) const;
  // Removes the empty folder `name`; returns 0 or the errno value.
  int remove_folder(std::string_view name) const;
  // Removes the folder `name` with everything in it: files and links are removed, folders
  // emptied first. Throws Error when any of it cannot be removed (what went stays gone) or
  // when it holds another mounted file system (which is left as it is). Returns the bytes
  // of the files removed.
  std::uint64_t remove_tree(std::string_view name) const;

  // Capacity and free bytes (for an unprivileged user) of the folder's file system.
  std::pair<std::uint64_t, std::uint64_t> space() const;
  // Flushes the folder's file system to stable storage. Throws Error.
  void flush() const;

 private:
  CardFolder(int fd, std::uint64_t device, std::string path);
  int fd_ = -1;
  std::uint64_t device_ = 0;
  std::string path_;
};

// Every entry below `folder`, depth first: `visit` gets the folder that holds it, its path
// relative to `folder` ("ISO/a.iso") and its entry, and answers whether to go into it (only
// folders of the same file system are gone into). Folders that cannot be opened are passed
// over.
void walk_card(const CardFolder& folder,
               const std::function<bool(const CardFolder& in, const std::string& rel,
                                        const CardEntry& entry)>& visit);

}  // namespace tess::platform
