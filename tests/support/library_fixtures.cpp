/*
 * Builds game library fixtures. build_iso writes the files into a numbered scratch folder, has
 * xorriso make the image, reads it back and deletes both, and make_game_iso feeds it a game
 * PARAM.SFO. The other helpers write a CSO stretched to a sparse length, set file times, patch
 * bytes in place and hold a tmpfs mount that only root can make, which the destructor unmounts.
 */
#include "support/library_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/cso_writer.hpp"
#include "support/iso_builder.hpp"
#include "support/test_server.hpp"

namespace tess::test {

std::string build_iso(const fs::path& work,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  // The counter gives each call in this process its own stage folder and output name.
  static int counter = 0;
  fs::path stage = work / ("iso-stage-" + std::to_string(++counter));
  fs::create_directories(stage);
  for (const auto& [rel, bytes] : files) write_file(stage / rel, bytes);
  fs::path out = work / ("iso-out-" + std::to_string(counter) + ".iso");
  make_iso(stage, out);
  std::string iso = read_file(out);
  fs::remove_all(stage);
  fs::remove(out);
  return iso;
}

std::string make_game_iso(const fs::path& work, const std::optional<std::string>& title,
                          const std::optional<std::string>& disc_id) {
  // A missing title or id becomes an empty string, which game_sfo leaves out of the PARAM.SFO.
  return build_iso(work,
                   {{"PSP_GAME/PARAM.SFO", game_sfo(title.value_or(""), disc_id.value_or(""))}});
}

void write_sparse_cso(const fs::path& path, std::string_view iso, std::uint64_t total) {
  write_file(path, make_cso(iso, CsoOptions{.total = total}));
  fs::resize_file(path, total);
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  // Both timespecs are the same, so access and modification times both become `seconds` with zero
  // nanoseconds.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed: " + path.string());
  }
}

void patch_file(const fs::path& path, std::string_view from, std::string_view to) {
  // Equal lengths keep every later byte at its offset, so the file size does not change.
  if (from.size() != to.size()) throw std::runtime_error("patch_file: sizes differ");
  std::string data = read_file(path);
  auto at = data.find(from);
  if (at == std::string::npos) throw std::runtime_error("patch_file: text not found");
  // Opening with in and out does not truncate, so only the matched bytes are overwritten.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(to.data(), static_cast<std::streamsize>(to.size()));
  if (!f) throw std::runtime_error("patch_file: write failed");
}

TmpfsMount::TmpfsMount(const fs::path& dir, std::string_view size) : dir_(dir) {
  // Without root no mount is tried, and mounted_ stays false.
  if (::geteuid() != 0) return;
  fs::create_directories(dir);
  try {
    auto r = platform::run_process(
        {.argv = {"mount", "-t", "tmpfs", "-o", "size=" + std::string(size), "tmpfs", dir.string()},
         .timeout = std::chrono::seconds(30)});
    // A nonzero exit or a launch failure leaves mounted_ false, so the destructor skips umount.
    mounted_ = r.status == 0;
  } catch (const std::exception&) {
    mounted_ = false;
  }
}

TmpfsMount::~TmpfsMount() {
  if (!mounted_) return;
  try {
    // Any error is swallowed because a destructor must not throw.
    platform::run_process({.argv = {"umount", dir_.string()}, .timeout = std::chrono::seconds(30)});
  } catch (const std::exception&) {
  }
}

}  // namespace tess::test
