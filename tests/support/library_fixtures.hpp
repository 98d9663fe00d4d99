// Test support for the game library: PSP game images (ISO 9660 built by xorriso, and their
// CSO form), file times, and a small tmpfs mount for moves across volumes. Builds on the
// disc image fixtures of iso_builder.hpp and cso_writer.hpp.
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

// An ISO 9660 image holding the given files ("PSP_GAME/PARAM.SFO" -> bytes), built with
// xorriso in a scratch folder below `work`.
std::string build_iso(const fs::path& work,
                      const std::vector<std::pair<std::string, std::string>>& files);

// A PSP game image holding PSP_GAME/PARAM.SFO with this title and id (each left out of the
// PARAM.SFO when nullopt).
std::string make_game_iso(const fs::path& work, const std::optional<std::string>& title,
                          const std::optional<std::string>& disc_id);

// Writes a CSO image of `total` uncompressed bytes to `path`, the blocks past `iso` being
// zeros, and makes the file `total` bytes long with a sparse hole after its data.
void write_sparse_cso(const fs::path& path, std::string_view iso, std::uint64_t total);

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
