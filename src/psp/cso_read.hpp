// Random access to the uncompressed image inside a CSO file (CISO version 1): the image cut
// into blocks of `block` bytes, each deflate-compressed or stored plain, behind an index of
// block positions. A ZSO file ("ZISO") has the same layout with LZ4 blocks, and is read the
// same way where the build has LZ4 (psp/lz4_block.hpp). Only the blocks that a read touches
// are decoded; the last 64 decoded blocks stay cached (first in, first out).
//
// A reader belongs to one thread at a time (no locking); concurrent users each open their
// own. It owns its file and closes it at `close` or when it goes out of scope.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "psp/disc_reader.hpp"

namespace tess::psp {

class CsoReader final : public DiscReader {
 public:
  static constexpr std::string_view MAGIC = "CISO";
  static constexpr std::string_view ZSO_MAGIC = "ZISO";
  static constexpr std::size_t HEADER_SIZE = 24;
  static constexpr std::size_t CACHE_BLOCKS = 64;
  // Real images use 2 KiB to 64 KiB blocks; a larger value is taken for damage, so that the
  // cache (64 blocks) stays bounded.
  static constexpr std::uint32_t MAX_BLOCK = 16u << 20;

  // Opens and validates the image. Throws Error("not a CISO/CSO file") when the file begins
  // with neither magic, Error("this build cannot read or write ZSO images (no LZ4)") for a
  // ZSO in a build without LZ4, Error for an invalid header or index (checked against the
  // file's size before anything is allocated for it), NotFound for a missing file.
  explicit CsoReader(const std::filesystem::path& path);
  ~CsoReader() override;
  CsoReader(const CsoReader&) = delete;
  CsoReader& operator=(const CsoReader&) = delete;

  std::uint64_t seek(std::int64_t offset, int whence = 0) override;
  std::uint64_t tell() const override { return pos_; }
  // Never returns bytes past `total`. A block that cannot be decoded fails the whole call:
  // the position stays at that block's first wanted byte, and blocks decoded before it
  // stay cached.
  std::string read(std::int64_t n = -1) override;
  void close() override;

  std::uint64_t total() const { return total_; }
  std::uint32_t block() const { return block_; }
  std::uint64_t nblocks() const { return nblocks_; }
  std::uint8_t align() const { return align_; }
  // Whether the image is a ZSO (LZ4 blocks).
  bool zso() const { return zso_; }
  // The header's size field and version, which readers of other kinds look at.
  std::uint32_t header_size() const { return header_size_; }
  std::uint8_t version() const { return version_; }
  // The file position where block `b` (up to nblocks()) begins; throws as a read would.
  std::uint64_t block_position(std::uint64_t b) const {
    return position(index_[static_cast<std::size_t>(b)]);
  }
  // The file's size when it was opened.
  std::uint64_t file_size() const { return file_size_; }
  // How many blocks this reader has decoded (cache hits not counted).
  std::uint64_t blocks_decoded() const { return blocks_decoded_; }

 private:
  // The decoded block `b`, exactly `block_` bytes, from the cache or decoded now.
  const std::string& decoded_block(std::uint64_t b);
  // The file position of index entry `e`, or throws when it does not fit in 64 bits.
  std::uint64_t position(std::uint32_t e) const;
  // The stored bytes [offset, offset + n) through the read buffer; empty at the end of the
  // file. The view lasts until the next call.
  std::string_view stored(std::uint64_t offset, std::uint64_t n);
  // Inflates the stored range into `out` (block_ bytes, zero-filled), stopping once it is full.
  // Returns nullptr on success, else the inflater's description of the failure.
  const char* inflate_range(z_stream& zs, bool& ready, int window_bits, std::uint64_t start,
                            std::uint64_t length, std::string& out);
  // Decodes the stored LZ4 block [start, start + length) into `out` (block_ bytes,
  // zero-filled). Throws Error when it is damaged or yields fewer than `needed` bytes (the
  // image's bytes in this block).
  void decode_lz4(std::uint64_t start, std::uint64_t length, std::uint64_t needed,
                  std::string& out);

  ImageFile f_;
  std::uint64_t total_ = 0;
  std::uint32_t block_ = 0;
  std::uint8_t align_ = 0;
  bool zso_ = false;
  std::uint32_t header_size_ = 0;
  std::uint8_t version_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint64_t nblocks_ = 0;
  std::vector<std::uint32_t> index_;
  std::uint64_t pos_ = 0;
  std::unordered_map<std::uint64_t, std::string> cache_;
  std::deque<std::uint64_t> cache_order_;

  std::uint64_t blocks_decoded_ = 0;
  // The buffer the next block is decoded into; after a successful decode it swaps with the
  // evicted block's buffer.
  std::string spare_;
  // Stored bytes read ahead from the file, so that a sequential read does not make one
  // system call per block; decoding still starts only for the blocks a read touches.
  std::string buf_;
  std::uint64_t buf_offset_ = 0;
  std::string lz4_in_;  // a stored LZ4 block gathered in one piece
  z_stream raw_{};
  z_stream wrapped_{};
  bool raw_ready_ = false;
  bool wrapped_ready_ = false;
};

}  // namespace tess::psp
