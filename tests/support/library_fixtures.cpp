#include "support/library_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "support/test_server.hpp"

namespace tess::test {

namespace {

void put_u16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string raw_deflate(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string make_sfo(const std::optional<std::string>& title,
                     const std::optional<std::string>& disc_id) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (disc_id) entries.emplace_back("DISC_ID", *disc_id);
  if (title) entries.emplace_back("TITLE", *title);
  std::string keys;
  std::string data;
  std::string index(16 * entries.size(), '\0');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, value] = entries[i];
    std::uint32_t max = static_cast<std::uint32_t>((value.size() + 1 + 3) / 4 * 4);
    put_u16(index, 16 * i, static_cast<std::uint16_t>(keys.size()));
    put_u16(index, 16 * i + 2, 0x0204);
    put_u32(index, 16 * i + 4, static_cast<std::uint32_t>(value.size() + 1));
    put_u32(index, 16 * i + 8, max);
    put_u32(index, 16 * i + 12, static_cast<std::uint32_t>(data.size()));
    keys += key;
    keys += '\0';
    std::string padded = value;
    padded.resize(max, '\0');
    data += padded;
  }
  while (keys.size() % 4) keys += '\0';
  std::string header(20, '\0');
  header.replace(0, 4, std::string("\0PSF", 4));
  put_u32(header, 4, 0x0101);
  std::uint32_t key_start = static_cast<std::uint32_t>(20 + index.size());
  put_u32(header, 8, key_start);
  put_u32(header, 12, static_cast<std::uint32_t>(key_start + keys.size()));
  put_u32(header, 16, static_cast<std::uint32_t>(entries.size()));
  return header + index + keys + data;
}

std::string make_iso(const fs::path& work,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  static int counter = 0;
  fs::path stage = work / ("iso-stage-" + std::to_string(++counter));
  fs::create_directories(stage);
  for (const auto& [rel, bytes] : files) write_file(stage / rel, bytes);
  fs::path out = work / ("iso-out-" + std::to_string(counter) + ".iso");
  auto r = platform::run_process(
      {.argv = {"xorriso", "-as", "mkisofs", "-quiet", "-o", out.string(), stage.string()},
       .timeout = std::chrono::seconds(60)});
  if (r.status != 0) throw std::runtime_error("xorriso failed: " + r.err);
  std::string iso = read_file(out);
  fs::remove_all(stage);
  fs::remove(out);
  return iso;
}

std::string make_game_iso(const fs::path& work, const std::optional<std::string>& title,
                          const std::optional<std::string>& disc_id) {
  return make_iso(work, {{"PSP_GAME/PARAM.SFO", make_sfo(title, disc_id)}});
}

namespace {

// Header and index of a CSO image, followed by the compressed blocks of `iso`; blocks past
// the ISO up to `total` are indexed as plain blocks that follow the returned bytes.
std::string cso_head(std::string_view iso, std::uint64_t total, std::uint32_t block,
                     std::uint64_t& file_size) {
  std::uint64_t nblocks = (total + block - 1) / block;
  std::string header(24, '\0');
  header.replace(0, 4, "CISO");
  put_u32(header, 4, 24);
  put_u32(header, 8, static_cast<std::uint32_t>(total));
  put_u32(header, 12, static_cast<std::uint32_t>(total >> 32));
  put_u32(header, 16, block);
  header[20] = 1;
  std::string index(4 * (nblocks + 1), '\0');
  std::string body;
  std::uint64_t pos = header.size() + index.size();
  for (std::uint64_t b = 0; b < nblocks; ++b) {
    if (b * block < iso.size()) {
      put_u32(index, 4 * b, static_cast<std::uint32_t>(pos));
      std::string chunk(iso.substr(b * block, block));
      chunk.resize(block, '\0');
      std::string packed = raw_deflate(chunk);
      body += packed;
      pos += packed.size();
    } else {
      put_u32(index, 4 * b, static_cast<std::uint32_t>(pos) | 0x80000000u);
      pos += block;
    }
  }
  put_u32(index, 4 * nblocks, static_cast<std::uint32_t>(pos));
  file_size = pos;
  return header + index + body;
}

}  // namespace

std::string make_cso(std::string_view iso, std::uint32_t block) {
  std::uint64_t size = 0;
  return cso_head(iso, iso.size(), block, size);
}

std::uint64_t write_sparse_cso(const fs::path& path, std::string_view iso, std::uint64_t total,
                               std::uint32_t block) {
  std::uint64_t size = 0;
  write_file(path, cso_head(iso, std::max<std::uint64_t>(total, iso.size()), block, size));
  fs::resize_file(path, size);
  return size;
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed: " + path.string());
  }
}

void patch_file(const fs::path& path, std::string_view from, std::string_view to) {
  if (from.size() != to.size()) throw std::runtime_error("patch_file: sizes differ");
  std::string data = read_file(path);
  auto at = data.find(from);
  if (at == std::string::npos) throw std::runtime_error("patch_file: text not found");
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(to.data(), static_cast<std::streamsize>(to.size()));
  if (!f) throw std::runtime_error("patch_file: write failed");
}

TmpfsMount::TmpfsMount(const fs::path& dir, std::string_view size) : dir_(dir) {
  if (::geteuid() != 0) return;
  fs::create_directories(dir);
  try {
    auto r = platform::run_process(
        {.argv = {"mount", "-t", "tmpfs", "-o", "size=" + std::string(size), "tmpfs", dir.string()},
         .timeout = std::chrono::seconds(30)});
    mounted_ = r.status == 0;
  } catch (const std::exception&) {
    mounted_ = false;
  }
}

TmpfsMount::~TmpfsMount() {
  if (!mounted_) return;
  try {
    platform::run_process({.argv = {"umount", dir_.string()}, .timeout = std::chrono::seconds(30)});
  } catch (const std::exception&) {
  }
}

}  // namespace tess::test
