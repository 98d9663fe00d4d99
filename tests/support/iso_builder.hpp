// Disc image fixtures: PARAM.SFO blobs, ISO 9660 pieces assembled by hand (for damaged
// images), real images made by xorriso from a folder, and an in-memory disc reader.
// Header-only so that fuzz targets and benchmarks can use it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "psp/disc_reader.hpp"
#include "psp/sfo.hpp"
#include "support/cso_writer.hpp"

namespace tess::test {

inline void put_u16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

inline void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct SfoEntry {
  std::string key;
  std::uint16_t format = psp::sfo::FMT_UTF8;
  std::string value;               // the stored bytes, as they are
  std::uint32_t max_length = 0;    // reserved space; 0: the value's length rounded up to 4
  std::int64_t value_length = -1;  // the recorded length; -1: the value's size
};

// A well-formed PARAM.SFO holding `entries` in order.
inline std::string build_sfo(const std::vector<SfoEntry>& entries) {
  std::string keys, data;
  std::string index(16 * entries.size(), '\0');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SfoEntry& e = entries[i];
    std::uint32_t max =
        e.max_length ? e.max_length : static_cast<std::uint32_t>((e.value.size() + 3) / 4 * 4);
    std::size_t at = 16 * i;
    put_u16(index, at, static_cast<std::uint16_t>(keys.size()));
    put_u16(index, at + 2, e.format);
    put_u32(index, at + 4,
            static_cast<std::uint32_t>(e.value_length < 0 ? e.value.size() : e.value_length));
    put_u32(index, at + 8, max);
    put_u32(index, at + 12, static_cast<std::uint32_t>(data.size()));
    keys += e.key;
    keys += '\0';
    std::string v = e.value;
    v.resize(std::max<std::size_t>(max, v.size()), '\0');
    data += v;
  }
  keys.resize((keys.size() + 3) / 4 * 4, '\0');
  std::string out(20, '\0');
  out.replace(0, 4, psp::sfo::MAGIC);
  put_u32(out, 4, 0x0101);
  put_u32(out, 8, static_cast<std::uint32_t>(20 + index.size()));
  put_u32(out, 12, static_cast<std::uint32_t>(20 + index.size() + keys.size()));
  put_u32(out, 16, static_cast<std::uint32_t>(entries.size()));
  return out + index + keys + data;
}

// The usual PARAM.SFO of a game: CATEGORY, DISC_ID and TITLE as UTF-8 text.
inline std::string game_sfo(std::string_view title, std::string_view disc_id) {
  std::vector<SfoEntry> entries{{"CATEGORY", psp::sfo::FMT_UTF8, std::string("UG\0", 3), 4}};
  if (!disc_id.empty()) entries.push_back({"DISC_ID", psp::sfo::FMT_UTF8, std::string(disc_id)});
  if (!title.empty()) {
    entries.push_back({"TITLE", psp::sfo::FMT_UTF8, std::string(title) + '\0', 128});
  }
  return build_sfo(entries);
}

// --- ISO 9660 by hand -------------------------------------------------------------------

inline constexpr std::size_t SECTOR_BYTES = 2048;

// One directory record; `name` as recorded ("\0" for ".", "\1" for "..").
inline std::string dir_record(std::string_view name, std::uint32_t extent, std::uint32_t length,
                              bool is_dir) {
  std::size_t len = 33 + name.size();
  len += len % 2;
  std::string r(len, '\0');
  r[0] = static_cast<char>(len);
  put_u32(r, 2, extent);
  put_u32(r, 10, length);
  r[25] = is_dir ? 2 : 0;
  r[32] = static_cast<char>(name.size());
  r.replace(33, name.size(), name);
  return r;
}

// A volume descriptor sector of `type` (1 primary, 255 terminator, others as given).
inline std::string volume_descriptor(std::uint8_t type, std::uint32_t root_extent = 0,
                                     std::uint32_t root_length = 0) {
  std::string d(SECTOR_BYTES, '\0');
  d[0] = static_cast<char>(type);
  d.replace(1, 5, "CD001");
  d[6] = 1;
  if (type == 1)
    d.replace(156, 34, dir_record(std::string_view("\0", 1), root_extent, root_length, true));
  return d;
}

// Writes `data` at sector `sector` of `image`, growing it as needed.
inline void place(std::string& image, std::size_t sector, std::string_view data) {
  std::size_t at = sector * SECTOR_BYTES;
  if (image.size() < at + data.size()) image.resize(at + data.size(), '\0');
  image.replace(at, data.size(), data);
}

// A directory's sector(s): the records packed in order, each kept within one sector.
inline std::string directory(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) {
    std::size_t used = out.size() % SECTOR_BYTES;
    if (used + r.size() > SECTOR_BYTES) out.append(SECTOR_BYTES - used, '\0');
    out += r;
  }
  out.resize((out.size() + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES, '\0');
  return out;
}

// --- Real images -------------------------------------------------------------------------

// Makes an ISO 9660 image of the folder `tree` at `out` with xorriso (plain ISO 9660 names,
// no Rock Ridge or Joliet, as a PSP disc has). xorriso 1.5.4 very rarely crashes on a loaded
// machine (it catches the signal and says "UNIX-SIGNAL: SIGSEGV"); such a run is made again,
// a refusal is not.
inline void make_iso(const std::filesystem::path& tree, const std::filesystem::path& out) {
  platform::ProcessOptions o;
  o.argv = {"xorriso",  "-as", "mkisofs",    "-quiet",     "-V",
            "TESTDISC", "-o",  out.string(), tree.string()};
  for (int attempt = 1;; ++attempt) {
    platform::ProcessResult r = platform::run_process(o);
    if (r.status == 0) return;
    const bool crashed = r.status < 0 || (r.err + r.out).find("UNIX-SIGNAL") != std::string::npos;
    if (!crashed || attempt == 3) throw std::runtime_error("xorriso failed: " + r.err + r.out);
    std::filesystem::remove(out);
  }
}

// The first sector of the file at `iso_path` (absolute, "/" separated) inside the image,
// as xorriso reports it.
inline std::uint32_t iso_file_sector(const std::filesystem::path& image, const std::string& path) {
  platform::ProcessOptions o;
  o.argv = {"xorriso", "-indev", image.string(), "-find", path, "-exec", "report_lba"};
  platform::ProcessResult r = platform::run_process(o);
  // "File data lba:  0 ,       33 ,        1 ,        3 , '/PSP_GAME/ICON0.PNG'"
  std::size_t at = r.out.find("File data lba:");
  if (at == std::string::npos) throw std::runtime_error("xorriso found no " + path);
  at = r.out.find(',', at);
  return static_cast<std::uint32_t>(std::stoul(r.out.substr(at + 1)));
}

// A CSO image of `iso` in which the block holding `sector` (one sector per block) is no
// valid stream in either form.
inline std::string cso_with_broken_sector(const std::string& iso, std::uint32_t sector) {
  CsoOptions opt;
  opt.form = [&](std::uint64_t b) { return b == sector ? BlockForm::zlib : BlockForm::deflate; };
  std::string cso = make_cso(iso, opt);
  std::uint32_t at = 0;
  for (int i = 0; i < 4; ++i) {
    at |= static_cast<std::uint32_t>(static_cast<unsigned char>(cso[24 + 4 * sector + i]))
          << (8 * i);
  }
  // A zlib header with a bad check value, which is no valid raw deflate start either
  // (a stored block whose length check fails).
  cso[at] = 0x10;
  cso[at + 1] = 0x20;
  return cso;
}

// --- An image in memory ------------------------------------------------------------------

class MemoryReader final : public psp::DiscReader {
 public:
  explicit MemoryReader(std::string image) : image_(std::move(image)) {}
  std::uint64_t seek(std::int64_t offset, int whence = 0) override {
    std::uint64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : image_.size();
    pos_ = psp::seek_target(base, offset);
    return pos_;
  }
  std::uint64_t tell() const override { return pos_; }
  std::string read(std::int64_t n = -1) override {
    ++reads_;
    if (pos_ >= image_.size()) return {};
    std::string out = image_.substr(static_cast<std::size_t>(pos_),
                                    n < 0 ? std::string::npos : static_cast<std::size_t>(n));
    pos_ += out.size();
    return out;
  }
  void close() override {}
  std::size_t reads() const { return reads_; }

 private:
  std::string image_;
  std::uint64_t pos_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace tess::test
