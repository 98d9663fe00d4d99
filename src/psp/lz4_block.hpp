// LZ4 blocks, the compressed blocks of ZSO images: raw LZ4 block data, without the frame of
// the lz4 tool. Built on liblz4 where the build has it; without it `supported` is false and
// the other calls throw Error("this build cannot read or write ZSO images (no LZ4)").
// Stateless apart from the caller's state buffer; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tess::psp::lz4 {

// Whether this build has LZ4.
bool supported();

// A compressor's work memory, one per thread, reused from block to block.
class State {
 public:
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  void* get() { return state_; }

 private:
  void* state_ = nullptr;
};

// Compresses `src` at the strongest level into `dst`, which holds `capacity` bytes. Returns
// the compressed size, or 0 when the result would not fit in `capacity`.
std::size_t compress(State& state, std::string_view src, char* dst, std::size_t capacity);

// Decodes one block into `dst` until `want` bytes are produced or the block ends, ignoring
// whatever follows the block in `src` once `want` bytes are there (alignment fill). Returns
// the bytes produced, or -1 when the block is damaged.
long long decompress(std::string_view src, char* dst, std::size_t want);

}  // namespace tess::psp::lz4
