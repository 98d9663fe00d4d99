#include "psp/cso_write.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/output_file.hpp"
#include "platform/stop.hpp"
#include "psp/card_contents.hpp"
#include "psp/cso_read.hpp"
#include "psp/disc_reader.hpp"
#include "psp/lz4_block.hpp"
#include "psp/writers.hpp"

namespace tess::psp::cso {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t PLAIN_FLAG = 0x80000000u;
constexpr std::uint64_t POSITION_LIMIT = 0x7FFFFFFFu;
constexpr std::size_t HEADER_SIZE = CsoReader::HEADER_SIZE;
// The image is read, compressed and written in batches of about this many bytes; each thread
// has up to four batches in flight, so that a pause of the reader or the writer does not
// leave it idle.
constexpr std::size_t BATCH_BYTES = 1 << 20;
constexpr unsigned MAX_THREADS = 64;
// The written file goes to the medium in stretches of this size while it grows, and the
// writer waits for the medium only when it is more than STREAM_LAG bytes behind: a pause of
// the medium then does not starve the compressing threads, and the final flush stays short.
constexpr std::uint64_t STREAM_BYTES = 4 << 20;
constexpr std::uint64_t STREAM_LAG = 32 << 20;
// What the plain image is written in when it is decompressed.
constexpr std::size_t EXPAND_CHUNK = 1 << 20;

// Deflate at its strongest level, with each of these strategies, keeping the smallest
// result. Measured on the benchmark's image (bench/cso_write_bench.sh) against the default
// strategy alone, a second pass over every compressible block saves 0.010 % with FILTERED,
// 0.004 % with RLE, 0.003 % with HUFFMAN_ONLY and nothing with FIXED, each for half again
// the time or more: none pays off. The zero block is packed once and tries them all.
constexpr int DEFLATE_LEVEL = 9;
constexpr int DEFLATE_MEM_LEVEL = 9;
constexpr int STRATEGIES[] = {Z_DEFAULT_STRATEGY};
constexpr int ZERO_BLOCK_STRATEGIES[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                         Z_FIXED};

std::uint64_t align_up(std::uint64_t v, unsigned shift) {
  const std::uint64_t unit = std::uint64_t{1} << shift;
  return (v + unit - 1) & ~(unit - 1);
}

void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Packs blocks into their smallest stored form; one per thread, its streams reused.
class Packer {
 public:
  Packer(Format format, std::uint32_t block) : format_(format), block_(block) {
    if (format_ == Format::zso) {
      lz4_ = std::make_unique<lz4::State>();
      return;
    }
    scratch_.resize(block_);
    for (int strategy : STRATEGIES) {
      z_stream& zs = streams_[ready_];
      if (deflateInit2(&zs, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL, strategy) !=
          Z_OK) {
        end_streams();
        throw Error("out of memory for the compressor");
      }
      ++ready_;
    }
  }
  ~Packer() { end_streams(); }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Packs the block at `in` (block_ bytes) into `out` (room for block_ bytes). Returns the
  // packed size, or 0 when the block is to be stored plainly because packing saves nothing.
  std::size_t pack(const char* in, char* out) {
    if (format_ == Format::zso) {
      return lz4::compress(*lz4_, std::string_view(in, block_), out, block_ - 1);
    }
    std::size_t best = 0;
    for (std::size_t i = 0; i < ready_; ++i) {
      z_stream& zs = streams_[i];
      // Each later strategy has to beat the best so far, and gets no more room than that.
      const std::size_t room = (best ? best : block_) - 1;
      char* dst = best ? scratch_.data() : out;
      std::size_t n = deflate_into(zs, in, dst, room);
      if (n == 0) continue;
      if (best) std::memcpy(out, dst, n);
      best = n;
    }
    return best;
  }

 private:
  void end_streams() {
    for (std::size_t i = 0; i < ready_; ++i) deflateEnd(&streams_[i]);
    ready_ = 0;
  }

  std::size_t deflate_into(z_stream& zs, const char* in, char* dst, std::size_t room) {
    deflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    zs.avail_in = block_;
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    zs.avail_out = static_cast<uInt>(room);
    // A stream that does not end within `room` is no better than what we have.
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return 0;
    return room - zs.avail_out;
  }

  Format format_;
  std::uint32_t block_;
  // In place for the life of the packer: zlib's state points back at its stream.
  std::array<z_stream, std::size(STRATEGIES)> streams_{};
  std::size_t ready_ = 0;
  std::string scratch_;
  std::unique_ptr<lz4::State> lz4_;
};

// A run of blocks on its way through the pool.
struct Batch {
  std::uint64_t first = 0;  // the number of its first block
  std::size_t count = 0;
  std::string in;                   // count blocks of the image, the last completed with zeros
  std::string out;                  // block i packed at i * block
  std::vector<std::uint32_t> size;  // packed size of block i; 0 for a plain block
  bool done = false;                // guarded by the pool's lock
  std::exception_ptr failure;
};

// The compressing threads. Batches are handed over in order and packed by whichever thread is
// free; the caller waits for them in the same order, so the file is written in order.
class Pool {
 public:
  Pool(unsigned threads, Format format, std::uint32_t block, std::string zero_packed)
      : format_(format), block_(block), zero_packed_(std::move(zero_packed)) {
    zero_block_.assign(block_, '\0');
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  // Abandons the batches not yet packed and waits for the threads.
  ~Pool() {
    {
      std::lock_guard guard(lock_);
      quit_.store(true);
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(Batch* batch) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(batch);
    }
    work_.notify_one();
  }

  // Waits until `batch` is packed; false when a stop came first.
  bool wait(Batch* batch, const std::stop_token& stop) {
    std::unique_lock guard(lock_);
    return done_.wait(guard, stop, [batch] { return batch->done; });
  }

 private:
  void run() {
    std::unique_ptr<Packer> packer;
    std::exception_ptr broken;
    try {
      packer = std::make_unique<Packer>(format_, block_);
    } catch (...) {
      broken = std::current_exception();
    }
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock guard(lock_);
        work_.wait(guard, [this] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        batch = queue_.front();
        queue_.pop_front();
      }
      batch->failure = broken;
      if (!broken) {
        try {
          pack(*packer, *batch);
        } catch (...) {
          batch->failure = std::current_exception();
        }
      }
      {
        std::lock_guard guard(lock_);
        batch->done = true;
      }
      done_.notify_all();
    }
  }

  void pack(Packer& packer, Batch& batch) {
    batch.out.resize(batch.count * block_);
    batch.size.assign(batch.count, 0);
    for (std::size_t i = 0; i < batch.count; ++i) {
      if (quit_.load(std::memory_order_relaxed)) return;  // nobody waits for it any more
      const char* in = batch.in.data() + i * block_;
      char* out = batch.out.data() + i * block_;
      // Zero blocks fill the gaps of most images; their packed form is known.
      if (std::memcmp(in, zero_block_.data(), block_) == 0) {
        std::memcpy(out, zero_packed_.data(), zero_packed_.size());
        batch.size[i] = static_cast<std::uint32_t>(zero_packed_.size());
        continue;
      }
      batch.size[i] = static_cast<std::uint32_t>(packer.pack(in, out));
    }
  }

  Format format_;
  std::uint32_t block_;
  std::string zero_packed_;  // the packed form of a zero block
  std::string zero_block_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable_any done_;
  std::deque<Batch*> queue_;
  std::atomic<bool> quit_ = false;  // set under lock_, read without it between blocks
  std::vector<std::thread> threads_;
};

unsigned thread_count(unsigned asked, std::uint64_t batches) {
  unsigned n = asked ? asked : std::max(1u, std::thread::hardware_concurrency());
  n = std::min(n, MAX_THREADS);
  return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(n, batches)));
}

void check_block(std::uint32_t block) {
  if (block < CONSOLE_BLOCK || block > MAX_WRITE_BLOCK || (block & (block - 1)) != 0) {
    throw Error("block size must be a power of two from " + std::to_string(CONSOLE_BLOCK) + " to " +
                std::to_string(MAX_WRITE_BLOCK) + " bytes");
  }
}

fs::path temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp += card_contents::TEMP_SUFFIX;
  return tmp;
}

// Writes the blocks of packed batches in order, recording their index entries.
class BlockWriter {
 public:
  BlockWriter(platform::OutputFile& file, std::uint32_t block, unsigned align,
              std::uint64_t nblocks)
      : file_(file), block_(block), align_(align) {
    index_.reserve(static_cast<std::size_t>(nblocks + 1));
  }

  void write(const Batch& batch) {
    buf_.clear();
    std::uint64_t pos = file_.size();
    for (std::size_t i = 0; i < batch.count; ++i) {
      const std::uint64_t at = align_up(pos, align_);
      buf_.append(static_cast<std::size_t>(at - pos), '\0');
      const std::uint32_t n = batch.size[i];
      const bool plain = n == 0;
      index_.push_back(static_cast<std::uint32_t>(at >> align_) | (plain ? PLAIN_FLAG : 0));
      if (plain) {
        buf_.append(batch.in, i * block_, block_);
      } else {
        buf_.append(batch.out, i * block_, n);
      }
      pos = at + (plain ? block_ : n);
    }
    append(buf_);
  }

  // Pads the file to the grid and records the end of the last block. Returns the file size.
  std::uint64_t finish() {
    const std::uint64_t pos = file_.size();
    const std::uint64_t end = align_up(pos, align_);
    append(std::string(static_cast<std::size_t>(end - pos), '\0'));
    index_.push_back(static_cast<std::uint32_t>(end >> align_));
    return end;
  }

  const std::vector<std::uint32_t>& index() const { return index_; }

 private:
  void append(std::string_view bytes) {
    file_.append(bytes);
    if (file_.size() - streamed_ >= STREAM_BYTES) {
      file_.stream_to_medium(STREAM_LAG);
      streamed_ = file_.size();
    }
  }

  platform::OutputFile& file_;
  std::uint32_t block_;
  unsigned align_;
  std::vector<std::uint32_t> index_;  // positions >> align_, plain flag in the high bit
  std::string buf_;
  std::uint64_t streamed_ = 0;
};

std::string header_and_index(Format format, std::uint64_t total, std::uint32_t block,
                             unsigned layout, unsigned align,
                             const std::vector<std::uint32_t>& index) {
  std::string out(magic(format));
  put_le(out, HEADER_SIZE, 4);
  put_le(out, total, 8);
  put_le(out, block, 4);
  out += '\1';  // version
  out += static_cast<char>(align);
  put_le(out, 0, 2);
  out.reserve(HEADER_SIZE + 4 * index.size());
  const unsigned shift = layout - align;
  for (std::uint32_t e : index) {
    put_le(out, ((e & ~PLAIN_FLAG) << shift) | (e & PLAIN_FLAG), 4);
  }
  return out;
}

// Packs the zero block once, on the calling thread, for every thread to copy. Being done
// once, it tries every strategy: run-length coding wins by a byte.
std::string packed_zero_block(Format format, std::uint32_t block) {
  const std::string zero(block, '\0');
  std::string out(block, '\0');
  std::size_t best = 0;
  if (format == Format::zso) {
    lz4::State state;
    best = lz4::compress(state, zero, out.data(), block - 1);
  } else {
    for (int strategy : ZERO_BLOCK_STRATEGIES) {
      z_stream zs{};
      if (deflateInit2(&zs, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL, strategy) !=
          Z_OK) {
        throw Error("out of memory for the compressor");
      }
      std::string packed(block, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zero.data()));
      zs.avail_in = block;
      zs.next_out = reinterpret_cast<Bytef*>(packed.data());
      zs.avail_out = block - 1;
      const bool whole = deflate(&zs, Z_FINISH) == Z_STREAM_END;
      const std::size_t n = block - 1 - zs.avail_out;
      deflateEnd(&zs);
      if (whole && (best == 0 || n < best)) {
        best = n;
        out = packed;
      }
    }
  }
  if (best == 0) throw Error("the compressor cannot pack a zero block");
  out.resize(best);
  return out;
}

// Reads `n` bytes at `offset` of the image into `dst`: straight from a plain file, or through
// the decoder of a compressed one. False when the image ends first.
bool read_into(DiscReader& image, std::uint64_t offset, char* dst, std::size_t n) {
  if (auto* plain = dynamic_cast<ImageFile*>(&image)) return plain->read_at(offset, dst, n) == n;
  image.seek(static_cast<std::int64_t>(offset));
  const std::string got = image.read(static_cast<std::int64_t>(n));
  if (got.size() != n) return false;
  std::memcpy(dst, got.data(), n);
  return true;
}

// Writes the image into the open temporary file and returns the file's size.
std::uint64_t write_blocks(DiscReader& image, std::uint64_t total, platform::OutputFile& file,
                           const WriteOptions& options, const fs::path& iso_path) {
  const std::uint32_t block = options.block;
  const std::uint64_t nblocks = total / block + (total % block != 0 ? 1 : 0);
  const unsigned layout = detail::layout_align(total, block);
  const std::size_t per_batch = std::max<std::size_t>(1, BATCH_BYTES / block);
  const std::uint64_t batches = (nblocks + per_batch - 1) / per_batch;

  // Room for the header and the index, written last, when the positions are known.
  const std::uint64_t data_start = align_up(HEADER_SIZE + 4 * (nblocks + 1), layout);
  file.append(std::string(static_cast<std::size_t>(data_start), '\0'));

  BlockWriter writer(file, block, layout, nblocks);
  if (nblocks > 0) {
    const unsigned threads = thread_count(options.threads, batches);
    // Declared before the pool, so that the pool's threads are gone before their batches.
    std::deque<std::unique_ptr<Batch>> in_flight;
    Pool pool(threads, options.format, block, packed_zero_block(options.format, block));
    const std::size_t depth = 4 * threads;
    std::uint64_t next_block = 0;
    std::uint64_t done = 0;
    for (;;) {
      while (in_flight.size() < depth && next_block < nblocks) {
        platform::throw_if_stopped(options.stop);
        auto batch = std::make_unique<Batch>();
        batch->first = next_block;
        batch->count =
            static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, nblocks - next_block));
        batch->in.assign(batch->count * block, '\0');
        const std::uint64_t offset = next_block * block;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(batch->in.size(), total - offset));
        if (!read_into(image, offset, batch->in.data(), want)) {
          throw Error(iso_path.filename().string() + " got shorter while it was read");
        }
        next_block += batch->count;
        pool.submit(batch.get());
        in_flight.push_back(std::move(batch));
      }
      if (in_flight.empty()) break;
      Batch& front = *in_flight.front();
      if (!pool.wait(&front, options.stop)) throw Cancelled();
      if (front.failure) std::rethrow_exception(front.failure);
      writer.write(front);
      done = std::min(total, (front.first + front.count) * block);
      in_flight.pop_front();
      if (options.progress) options.progress(done);
    }
  }
  platform::throw_if_stopped(options.stop);
  const std::uint64_t end = writer.finish();
  const unsigned align = detail::header_align(end, layout);
  file.write_at(0, header_and_index(options.format, total, block, layout, align, writer.index()));
  return end;
}

// Runs `write` on a fresh temporary file beside `target` and puts the result in place, or
// removes the temporary file when anything fails.
template <typename Write>
void write_through_temp(const fs::path& target, Write&& write) {
  writers::Claim claim = writers::claim(target);
  const fs::path tmp = temp_path(target);
  platform::OutputFile file(tmp);
  try {
    write(file);
    file.sync();
    file.close();
    platform::rename_into_place(tmp, target);
  } catch (...) {
    file.abandon();
    platform::remove_quietly(tmp);
    throw;
  }
}

// Whether the file begins with the magic of a CSO or a ZSO.
bool is_compressed(const fs::path& path) {
  ImageFile f(path);
  char head[4];
  const std::string_view got(head, f.read_at(0, head, sizeof head));
  return got == magic(Format::cso) || got == magic(Format::zso);
}

}  // namespace

std::string_view magic(Format format) { return format == Format::zso ? "ZISO" : "CISO"; }

namespace detail {

unsigned layout_align(std::uint64_t total, std::uint32_t block) {
  const std::uint64_t nblocks = total / block + (total % block != 0 ? 1 : 0);
  for (unsigned a = 0;; ++a) {
    // Every block stored plainly, each starting on the grid.
    const std::uint64_t start = align_up(HEADER_SIZE + 4 * (nblocks + 1), a);
    const std::uint64_t end = align_up(start + nblocks * align_up(block, a), a);
    if ((end >> a) <= POSITION_LIMIT) return a;
  }
}

unsigned header_align(std::uint64_t end, unsigned layout) {
  unsigned a = 0;
  while (a < layout && (end >> a) > POSITION_LIMIT) ++a;
  return a;
}

}  // namespace detail

CompressResult compress_image(const fs::path& iso_path, const fs::path& out_path,
                              const WriteOptions& options) {
  check_block(options.block);
  if (options.format == Format::zso && !lz4::supported()) {
    throw Error("this build cannot read or write ZSO images (no LZ4)");
  }
  platform::throw_if_stopped(options.stop);
  std::unique_ptr<DiscReader> image;
  std::uint64_t total = 0;
  if (is_compressed(iso_path)) {
    auto cso = std::make_unique<CsoReader>(iso_path);
    total = cso->total();
    image = std::move(cso);
  } else {
    auto plain = std::make_unique<ImageFile>(iso_path);
    total = plain->size();
    image = std::move(plain);
  }
  std::uint64_t end = 0;
  write_through_temp(out_path, [&](platform::OutputFile& file) {
    end = write_blocks(*image, total, file, options, iso_path);
  });

  CompressResult result;
  result.cso = out_path.string();
  result.in_size = total;
  result.out_size = end;
  result.saved = static_cast<std::int64_t>(total) - static_cast<std::int64_t>(end);
  result.ratio = total > 0 ? static_cast<double>(end) / static_cast<double>(total) : 0.0;
  return result;
}

std::uint64_t decompress_image(const fs::path& image_path, const fs::path& iso_path,
                               const ExpandOptions& options) {
  platform::throw_if_stopped(options.stop);
  CsoReader reader(image_path);
  const std::uint64_t total = reader.total();
  write_through_temp(iso_path, [&](platform::OutputFile& file) {
    std::uint64_t streamed = 0;
    while (file.size() < total) {
      platform::throw_if_stopped(options.stop);
      std::string chunk = reader.read(static_cast<std::int64_t>(EXPAND_CHUNK));
      if (chunk.empty()) break;
      file.append(chunk);
      if (file.size() - streamed >= STREAM_BYTES) {
        file.stream_to_medium(STREAM_LAG);
        streamed = file.size();
      }
      if (options.progress) options.progress(file.size());
    }
    platform::throw_if_stopped(options.stop);
  });
  return total;
}

}  // namespace tess::psp::cso
