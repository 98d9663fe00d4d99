/*
 * Decides for one game between a compression and a plain copy, builds its target path in the ISO
 * folder and hands the work to the compressor or to the copy engine. The two branches test for an
 * existing game differently: a compressed target is skipped when anything exists at its path, a
 * copy only when a regular file of the same size is there. Each branch turns its engine's progress
 * callback into GameProgress for options.progress.
 */
#include "psp/put_game.hpp"

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "psp/transfer.hpp"

namespace tess::psp {

namespace fs = std::filesystem;

namespace {

bool compressed(const fs::path& game, const PutOptions& options) {
  if (options.compress == Compression::none) return false;
  // The extension is compared in lower case, so "GAME.ISO" is compressed, while a game with any
  // other extension is copied as it is.
  if (platform::ascii_lower(game.extension().string()) != ".iso") return false;
  // With Compression::iso the compressor's availability is not checked here, so a missing one
  // fails inside compress; when_available falls back to a plain copy.
  return options.compress == Compression::iso || compressor::available(options.compressor);
}

bool same_size_file(const fs::path& path, std::uint64_t size) {
  auto st = platform::try_file_status(path);
  return st && st->kind == platform::FileKind::regular && st->size == size;
}

}  // namespace

PutResult put_game(const fs::path& game, std::uint64_t size, const fs::path& iso_dir,
                   const PutOptions& options) {
  PutResult result;
  if (compressed(game, options)) {
    result.target = iso_dir / game.stem();
    result.target += compressor::extension(options.compressor);
    // Any file under the CSO's name counts: compress only ever puts finished ones there.
    if (options.skip_existing && platform::exists(result.target)) {
      result.outcome = PutOutcome::skipped;
      return result;
    }
    result.outcome = PutOutcome::compressed;
    result.compression = compressor::compress(
        game, result.target, size, options.compressor,
        [&](double pct, double done, bool estimated) {
          if (options.progress) options.progress({pct, done, estimated});
        },
        options.stop);
    return result;
  }

  result.target = iso_dir / game.filename();
  if (options.skip_existing && same_size_file(result.target, size)) {
    result.outcome = PutOutcome::skipped;
    return result;
  }
  transfer::CopyProgress on_chunk;
  if (options.progress) {
    on_chunk = [&](std::uint64_t done, std::uint64_t total, std::uint64_t, std::uint64_t) {
      // A zero-byte source reports total 0, which is shown as 100% instead of dividing by zero.
      double pct =
          total == 0 ? 100.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
      options.progress({pct, static_cast<double>(done), false});
    };
  }
  transfer::CopyResult copy =
      transfer::copy_file(game, result.target, on_chunk, options.verify, options.base_done,
                          options.grand_total, options.stop, options.verifying);
  result.outcome = PutOutcome::copied;
  // A copy that was not verified leaves copy.verified empty, which is reported as false.
  result.verified = copy.verified.value_or(false);
  return result;
}

}  // namespace tess::psp
