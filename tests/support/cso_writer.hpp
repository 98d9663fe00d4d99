// A small CSO (CISO version 1) writer for tests and benchmarks: each block stored as a raw
// deflate stream, plain, or as a zlib stream, with optional index alignment. Header-only so
// that the benchmarks and fuzz seeds can use it without the test support library.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tess::test {

enum class BlockForm { deflate, plain, zlib, empty_plain };

struct CsoOptions {
  std::uint32_t block = 2048;
  std::uint8_t align = 0;
  int level = 6;
  // The form of block b; deflate when unset. empty_plain stores nothing (a zero block).
  std::function<BlockForm(std::uint64_t b)> form;
  // The image size in the header; 0 means image.size(). Bytes past the image are zeros,
  // stored as empty plain blocks (so a large image costs only its index).
  std::uint64_t total = 0;
};

inline std::string deflate_block(std::string_view in, int window_bits, int level = 6) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline void put_le(std::string& s, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct StoredBlock {
  bool plain = false;
  std::string bytes;  // as stored in the file
};

// A CSO file with the blocks stored exactly as given, one after another, each starting at a
// multiple of 1 << align. The header's `total` is taken as given, whatever the blocks hold.
inline std::string assemble_cso(std::uint64_t total, std::uint32_t block, std::uint8_t align,
                                const std::vector<StoredBlock>& blocks) {
  std::string out = "CISO";
  put_le(out, 24, 4);
  put_le(out, total, 8);
  put_le(out, block, 4);
  out += '\1';
  out += static_cast<char>(align);
  put_le(out, 0, 2);
  const std::size_t index_at = out.size();
  out.append(4 * (blocks.size() + 1), '\0');
  const std::uint64_t unit = std::uint64_t{1} << align;
  std::string idx;
  for (const StoredBlock& b : blocks) {
    out.append((unit - out.size() % unit) % unit, '\0');
    put_le(idx, (out.size() >> align) | (b.plain ? 0x80000000u : 0), 4);
    out += b.bytes;
  }
  out.append((unit - out.size() % unit) % unit, '\0');
  put_le(idx, out.size() >> align, 4);
  out.replace(index_at, idx.size(), idx);
  return out;
}

inline std::string make_cso(std::string_view image, const CsoOptions& opt = {}) {
  const std::uint64_t total = opt.total ? opt.total : image.size();
  const std::uint64_t nblocks = (total + opt.block - 1) / opt.block;
  std::vector<StoredBlock> blocks;
  blocks.reserve(nblocks);
  for (std::uint64_t b = 0; b < nblocks; ++b) {
    std::uint64_t at = b * opt.block;
    if (at >= image.size() && !opt.form) {
      blocks.push_back({true, {}});
      continue;
    }
    std::string chunk(at < image.size() ? image.substr(at, opt.block) : std::string_view());
    chunk.resize(opt.block, '\0');
    switch (opt.form ? opt.form(b) : BlockForm::deflate) {
      case BlockForm::deflate:
        blocks.push_back({false, deflate_block(chunk, -MAX_WBITS, opt.level)});
        break;
      case BlockForm::zlib:
        blocks.push_back({false, deflate_block(chunk, MAX_WBITS, opt.level)});
        break;
      case BlockForm::plain:
        blocks.push_back({true, std::move(chunk)});
        break;
      case BlockForm::empty_plain:
        blocks.push_back({true, {}});
        break;
    }
  }
  return assemble_cso(total, opt.block, opt.align, blocks);
}

}  // namespace tess::test
