#include "psp/cso_read.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/errors.hpp"
#include "psp/byte_order.hpp"
#include "psp/lz4_block.hpp"

namespace tess::psp {

namespace {

constexpr std::uint32_t PLAIN_FLAG = 0x80000000u;
constexpr std::uint32_t POSITION_MASK = 0x7FFFFFFFu;
// Stored bytes fetched per file read: a few dozen typical blocks.
constexpr std::size_t READ_AHEAD = 64 * 1024;

}  // namespace

CsoReader::CsoReader(const std::filesystem::path& path) : f_(path) {
  char header[HEADER_SIZE];
  std::size_t got = f_.read_at(0, header, sizeof header);
  const std::string_view magic(header, std::min(got, MAGIC.size()));
  zso_ = magic == ZSO_MAGIC;
  if (magic != MAGIC && !zso_) {
    f_.close();
    throw Error("not a CISO/CSO file");
  }
  if (zso_ && !lz4::supported()) {
    f_.close();
    throw Error("this build cannot read or write ZSO images (no LZ4)");
  }
  auto invalid = [this](const char* why) {
    f_.close();
    throw Error(std::string("invalid CSO image: ") + why);
  };
  if (got < HEADER_SIZE) invalid("header cut short");
  const std::string_view head(header, HEADER_SIZE);
  header_size_ = read_u32(head, 4);
  total_ = read_le(head, 8, 8);
  block_ = read_u32(head, 16);
  version_ = static_cast<std::uint8_t>(header[20]);
  align_ = static_cast<std::uint8_t>(header[21]);
  if (block_ == 0) invalid("block size 0");
  if (block_ > MAX_BLOCK) invalid("block size too large");
  nblocks_ = total_ / block_ + (total_ % block_ != 0 ? 1 : 0);

  // The index needs 4 * (nblocks + 1) bytes after the header; compared by division so that
  // a huge `total` can neither wrap the sum nor make us allocate for it.
  const std::uint64_t size = f_.size();
  file_size_ = size;
  std::uint64_t room = size < HEADER_SIZE ? 0 : (size - HEADER_SIZE) / 4;
  if (nblocks_ >= room) invalid("index runs past the end of the file");
  std::string raw(static_cast<std::size_t>(4 * (nblocks_ + 1)), '\0');
  if (f_.read_at(HEADER_SIZE, raw.data(), raw.size()) != raw.size()) {
    invalid("index runs past the end of the file");
  }
  index_.resize(static_cast<std::size_t>(nblocks_ + 1));
  for (std::size_t i = 0; i < index_.size(); ++i) {
    index_[i] = read_u32(raw, 4 * i);
  }
}

CsoReader::~CsoReader() {
  if (raw_ready_) inflateEnd(&raw_);
  if (wrapped_ready_) inflateEnd(&wrapped_);
}

void CsoReader::close() { f_.close(); }

std::uint64_t CsoReader::seek(std::int64_t offset, int whence) {
  std::uint64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : total_;
  pos_ = seek_target(base, offset);
  return pos_;
}

std::string CsoReader::read(std::int64_t n) {
  std::string out;
  if (pos_ >= total_) return out;
  std::uint64_t left = total_ - pos_;
  if (n >= 0 && static_cast<std::uint64_t>(n) < left) left = static_cast<std::uint64_t>(n);
  const std::uint64_t end = pos_ + left;
  // The image may be far larger than its file (blocks of stored length 0 are zero blocks), so
  // the count alone decides nothing about memory up front.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 24)));
  std::uint64_t pos = pos_;
  while (pos < end) {
    std::uint64_t b = pos / block_;
    std::uint64_t off = pos % block_;
    // On a failure `pos_` is left at the first byte this block was to supply.
    pos_ = pos;
    const std::string& data = decoded_block(b);
    std::uint64_t take = std::min<std::uint64_t>(block_ - off, end - pos);
    out.append(data, static_cast<std::size_t>(off), static_cast<std::size_t>(take));
    pos += take;
  }
  pos_ = end;
  return out;
}

std::uint64_t CsoReader::position(std::uint32_t e) const {
  std::uint64_t v = e & POSITION_MASK;
  if (v == 0 || align_ == 0) return v;
  if (align_ >= 64 || v >> (64 - align_) != 0) {
    throw Error("invalid CSO image: block position out of range");
  }
  return v << align_;
}

std::string_view CsoReader::stored(std::uint64_t offset, std::uint64_t n) {
  if (offset < buf_offset_ || offset - buf_offset_ >= buf_.size()) {
    buf_.resize(READ_AHEAD);
    buf_.resize(f_.read_at(offset, buf_.data(), buf_.size()));
    buf_offset_ = offset;
  }
  std::size_t at = static_cast<std::size_t>(offset - buf_offset_);
  return std::string_view(buf_).substr(at, static_cast<std::size_t>(std::min<std::uint64_t>(
                                               n, std::numeric_limits<std::size_t>::max())));
}

const char* CsoReader::inflate_range(z_stream& zs, bool& ready, int window_bits,
                                     std::uint64_t start, std::uint64_t length, std::string& out) {
  if (!ready) {
    zs = z_stream{};
    if (inflateInit2(&zs, window_bits) != Z_OK) throw Error("out of memory for the inflater");
    ready = true;
  } else {
    inflateReset(&zs);
  }
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  zs.avail_in = 0;
  std::uint64_t at = start;
  std::uint64_t left = length;
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      std::string_view chunk = stored(at, left);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      zs.avail_in = static_cast<uInt>(chunk.size());
      at += chunk.size();
      left = chunk.empty() ? 0 : left - chunk.size();
    }
    int rc = inflate(&zs, Z_NO_FLUSH);
    // A full block is all we need: whatever follows in the stream is never looked at.
    if (rc == Z_STREAM_END || zs.avail_out == 0) return nullptr;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left > 0) continue;
    if (rc == Z_BUF_ERROR) return "incomplete or truncated stream";
    return zs.msg ? zs.msg : "invalid compressed data";
  }
}

void CsoReader::decode_lz4(std::uint64_t start, std::uint64_t length, std::uint64_t needed,
                           std::string& out) {
  // An LZ4 block is decoded from one piece. No block of `block_` bytes packs into more than
  // LZ4's bound, so whatever lies past it is alignment fill and is not read.
  length = std::min<std::uint64_t>(length, std::uint64_t{block_} + block_ / 255 + 16);
  lz4_in_.resize(static_cast<std::size_t>(length));
  std::uint64_t done = 0;
  while (done < length) {
    std::string_view chunk = stored(start + done, length - done);
    if (chunk.empty()) break;
    std::memcpy(lz4_in_.data() + done, chunk.data(), chunk.size());
    done += chunk.size();
  }
  lz4_in_.resize(static_cast<std::size_t>(done));
  // A block that stops short of the image's bytes is cut, even where its LZ4 data looks
  // whole up to the cut.
  const long long n = lz4::decompress(lz4_in_, out.data(), out.size());
  if (n < 0 || static_cast<std::uint64_t>(n) < needed) {
    throw Error("cannot decode ZSO block: invalid LZ4 data");
  }
}

const std::string& CsoReader::decoded_block(std::uint64_t b) {
  if (auto hit = cache_.find(b); hit != cache_.end()) return hit->second;

  const std::uint32_t entry = index_[static_cast<std::size_t>(b)];
  const std::uint64_t start = position(entry);
  const std::uint64_t next = position(index_[static_cast<std::size_t>(b + 1)]);
  if (next < start) throw Error("invalid CSO image: block ends before it starts");
  const std::uint64_t length = next - start;

  std::string& data = spare_;
  data.assign(block_, '\0');
  if (entry & PLAIN_FLAG) {
    std::uint64_t want = std::min<std::uint64_t>(length, block_);
    std::uint64_t done = 0;
    while (done < want) {
      std::string_view chunk = stored(start + done, want - done);
      if (chunk.empty()) break;  // the file ends first: the rest stays zero
      std::memcpy(data.data() + done, chunk.data(), chunk.size());
      done += chunk.size();
    }
  } else if (zso_) {
    decode_lz4(start, length, std::min<std::uint64_t>(block_, total_ - b * block_), data);
  } else {
    const char* failure = inflate_range(raw_, raw_ready_, -MAX_WBITS, start, length, data);
    if (failure) {
      data.assign(block_, '\0');
      failure = inflate_range(wrapped_, wrapped_ready_, MAX_WBITS, start, length, data);
    }
    if (failure) throw Error(std::string("cannot decode CSO block: ") + failure);
  }
  ++blocks_decoded_;

  // The evicted block's map node and buffer are reused for the new block, so a long
  // sequential read allocates nothing per block.
  decltype(cache_)::node_type node;
  if (cache_order_.size() >= CACHE_BLOCKS) {
    node = cache_.extract(cache_order_.front());
    cache_order_.pop_front();
    node.key() = b;
    std::swap(node.mapped(), data);
  }
  cache_order_.push_back(b);
  if (node.empty()) return cache_.emplace(b, std::move(data)).first->second;
  return cache_.insert(std::move(node)).position->second;
}

}  // namespace tess::psp
