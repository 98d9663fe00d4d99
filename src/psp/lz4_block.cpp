#include "psp/lz4_block.hpp"

#include <climits>

#include "platform/errors.hpp"

#if TESS_HAVE_LZ4
#include <lz4.h>
#include <lz4hc.h>
#endif

namespace tess::psp::lz4 {

#if TESS_HAVE_LZ4

bool supported() { return true; }

State::State() : state_(new char[static_cast<std::size_t>(LZ4_sizeofStateHC())]) {}

State::~State() { delete[] static_cast<char*>(state_); }

std::size_t compress(State& state, std::string_view src, char* dst, std::size_t capacity) {
  if (src.size() > INT_MAX) throw Error("LZ4 block too large");
  int cap = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  int n = LZ4_compress_HC_extStateHC(state.get(), src.data(), dst, static_cast<int>(src.size()),
                                     cap, LZ4HC_CLEVEL_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

long long decompress(std::string_view src, char* dst, std::size_t want) {
  if (src.size() > INT_MAX || want > INT_MAX) return -1;
  // The exact form first: a block that ends before `want` (a short last block) decodes whole.
  // Fill after the block makes it fail; the partial form then stops at `want` bytes, which a
  // block of at least that many decodes correctly whatever follows it.
  int n =
      LZ4_decompress_safe(src.data(), dst, static_cast<int>(src.size()), static_cast<int>(want));
  if (n >= 0) return n;
  n = LZ4_decompress_safe_partial(src.data(), dst, static_cast<int>(src.size()),
                                  static_cast<int>(want), static_cast<int>(want));
  return n;
}

#else

namespace {

[[noreturn]] void unsupported() {
  throw Error("this build cannot read or write ZSO images (no LZ4)");
}

}  // namespace

bool supported() { return false; }

State::State() { unsupported(); }

State::~State() = default;

std::size_t compress(State&, std::string_view, char*, std::size_t) { unsupported(); }

long long decompress(std::string_view, char*, std::size_t) { unsupported(); }

#endif

}  // namespace tess::psp::lz4
