// The built-in compressor: a disc image into a CSO (CISO version 1, deflate blocks) or a ZSO
// (the same layout with LZ4 blocks), and back into a plain image.
//
// The image is cut into blocks of `block` bytes (the last one completed with zeros); each
// block is stored as its smallest compressed form or, when that saves nothing, plainly (the
// index entry's high bit). A pool of threads compresses the blocks in batches that are
// written in order, so at most a few batches per thread are held in memory, never the whole
// image. Block positions that would not fit below the plain bit (images of about 2 GiB and
// more) are laid out on a coarser grid, and the header names the smallest index shift that the
// finished file needs.
//
// Both directions run on the calling thread (which reads and writes) with helpers of their
// own, and call the progress callback on the calling thread. The result is written to
// "{target}.tstmp" beside the target, flushed to stable storage, renamed over the target and
// its folder flushed, the target claimed for the whole time (psp/writers.hpp). On every
// failure, Cancelled included, the target is left as it was and the temporary file is gone.
// A stop is seen within a batch's time (milliseconds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "psp/cso.hpp"

namespace tess::psp::cso {

enum class Format { cso, zso };

// The block size that every console reads; the only one some firmware reads.
inline constexpr std::uint32_t CONSOLE_BLOCK = 2048;
// The largest block written: emulators read any power of two, but larger blocks save little.
inline constexpr std::uint32_t MAX_WRITE_BLOCK = 1u << 20;

// The magic of each format.
std::string_view magic(Format format);

// Called with the bytes of the source done so far.
using ByteProgress = std::function<void(std::uint64_t done)>;

struct WriteOptions {
  Format format = Format::cso;
  std::uint32_t block = CONSOLE_BLOCK;  // a power of two from 2048 to MAX_WRITE_BLOCK
  unsigned threads = 0;                 // compressing threads; 0 means one per core
  ByteProgress progress;                // bytes of the image read and compressed; may be empty
  std::stop_token stop;
};

// Compresses the plain image `iso_path` into `out_path`. A source that is itself a CSO or
// ZSO (by its magic) is read through its decoder, so an image can be written again in another
// form, `out_path` being the source itself if need be: the source is read whole before the
// new file takes its name. Returns the sizes (the `cso` member names `out_path`; `in_size`
// is the plain image's size). Throws NotFound for a missing image, Error for an unreadable image, a
// bad block size, ZSO in a build without LZ4 or a failed write (the platform's description, "No
// space left on device" for a full card, say), Error("{name} got shorter while it was read") when
// the image shrinks under the reader, Cancelled when stopped, and Error("{name} is being written by
// another job") when another job holds the target.
CompressResult compress_image(const std::filesystem::path& iso_path,
                              const std::filesystem::path& out_path, const WriteOptions& options);

struct ExpandOptions {
  ByteProgress progress;  // bytes of the plain image written; may be empty
  std::stop_token stop;
};

// Writes the plain image held in the CSO or ZSO `image_path` to `iso_path`, exactly as many
// bytes as its header names. Returns that size. Throws what the reader (psp/cso_read.hpp)
// throws for a file that is no such image or is damaged, and as compress_image otherwise.
std::uint64_t decompress_image(const std::filesystem::path& image_path,
                               const std::filesystem::path& iso_path, const ExpandOptions& options);

namespace detail {

// The index shift that the blocks are laid out for: the smallest with which any layout of
// an image of `total` bytes fits, every block stored plainly included.
unsigned layout_align(std::uint64_t total, std::uint32_t block);

// The index shift that the header names: the smallest up to `layout` with which `end`, the
// position after the last block, fits below the plain bit.
unsigned header_align(std::uint64_t end, unsigned layout);

}  // namespace detail

}  // namespace tess::psp::cso
