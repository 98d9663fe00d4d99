// Test support for the game library: tiny PSP disc images (ISO 9660 built by xorriso, and
// CSO made from them), PARAM.SFO blobs, file times, and a small tmpfs mount for moves
// across volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess::test {

namespace fs = std::filesystem;

// A PARAM.SFO holding TITLE and DISC_ID as UTF-8 text (each left out when nullopt).
std::string make_sfo(const std::optional<std::string>& title,
                     const std::optional<std::string>& disc_id);

// An ISO 9660 image holding the given files ("PSP_GAME/PARAM.SFO" -> bytes), built with
// xorriso in a scratch folder below `work`.
std::string make_iso(const fs::path& work,
                     const std::vector<std::pair<std::string, std::string>>& files);

// A PSP game image holding PSP_GAME/PARAM.SFO with this title and id.
std::string make_game_iso(const fs::path& work, const std::optional<std::string>& title,
                          const std::optional<std::string>& disc_id);

// The CSO (CISO version 1) form of an image: `block`-byte blocks, each raw-deflated.
std::string make_cso(std::string_view iso, std::uint32_t block = 2048);

// Writes a CSO image of `total` uncompressed bytes to `path`: the blocks of `iso`
// raw-deflated, then plain blocks of zero bytes up to `total`, left as a hole in a sparse
// file. Returns the file's size.
std::uint64_t write_sparse_cso(const fs::path& path, std::string_view iso, std::uint64_t total,
                               std::uint32_t block = 2048);

// Sets a file's access and modification times to whole seconds since the epoch.
void set_mtime(const fs::path& path, std::int64_t seconds);

// Replaces the first occurrence of `from` in the file by `to` (same length), in place.
void patch_file(const fs::path& path, std::string_view from, std::string_view to);

// A tmpfs of `size` mounted at `dir` for the life of the object; mounted() is false when
// that is not possible (not root, or no tmpfs on this system).
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& dir, std::string_view size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

}  // namespace tess::test
