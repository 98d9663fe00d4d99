// CsoReader over arbitrary files: opening either succeeds or fails with the system's error;
// reads return exactly what they promise or fail with it; then the ISO reader runs on top.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/errors.hpp"
#include "psp/cso_read.hpp"
#include "psp/iso9660.hpp"

namespace {

// Reads `n` at `pos` and checks the promised length and position.
void checked_read(tess::psp::CsoReader& r, std::uint64_t pos, std::int64_t n) {
  r.seek(static_cast<std::int64_t>(pos));
  try {
    std::string got = r.read(n);
    std::uint64_t left = pos >= r.total() ? 0 : r.total() - pos;
    std::uint64_t want = n < 0 ? left : std::min<std::uint64_t>(left, n);
    if (got.size() != want || r.tell() != (want ? pos + want : pos)) std::abort();
  } catch (const tess::Error&) {
    if (r.tell() < pos || r.tell() > pos + static_cast<std::uint64_t>(n)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One scratch file per process, removed at exit.
  static const struct Scratch {
    std::string path = "/tmp/fuzz_cso_read." + std::to_string(::getpid()) + ".cso";
    ~Scratch() { std::remove(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    tess::psp::CsoReader r(path);
    // Images can be far larger than their files; reads stay bounded so that one input
    // costs little, whatever its header says.
    const std::uint64_t total = r.total();
    const std::uint64_t block = r.block();
    std::uint64_t spots[] = {
        0,     block - 1, block, total / 2, total - std::min<std::uint64_t>(total, 100),
        total, total + 1};
    for (std::uint64_t pos : spots) checked_read(r, pos, 300);
    checked_read(r, 0, static_cast<std::int64_t>(std::min<std::uint64_t>(total, 1 << 16)));
    if (total <= (1 << 16)) checked_read(r, 0, -1);
    r.seek(0);
    tess::psp::iso9660::read_game_info(r);
  } catch (const tess::Error&) {
    // Not a CSO image, or an invalid one: the error is the answer.
  }
  return 0;
}
