/*
 * Computes CRC-32, SHA-1 and, when asked, MD5 of a disc image in one pass, and keeps the results
 * between runs. `hash_image` reads CHUNK-sized pieces, decompressed through CsoReader for ".cso"
 * and ".zso" and raw otherwise. It feeds each piece to one `Digests` accumulator and, between
 * chunks, reports progress to `Work` and checks whether a stop was asked for. `HashCache` maps
 * each path to a file stamp and its hash; it is loaded leniently from JSON in the settings folder
 * and written back atomically.
 */
#include "psp/dump_hash.hpp"

#include <zlib.h>

#include <boost/json.hpp>
#include <memory>

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "psp/config.hpp"
#include "psp/cso_read.hpp"

namespace tess::psp::dump_hash {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Every digest of one image, fed from one read.
class Digests {
 public:
  // SHA-1 is always computed; the MD5 digest exists only when asked for, so its cost is paid only
  // then.
  explicit Digests(bool md5) : sha1_(platform::DigestKind::sha1) {
    if (md5) md5_.emplace(platform::DigestKind::md5);
  }
  void update(const char* data, std::size_t n) {
    // `crc32_z` takes a `size_t` length, so a chunk of any size goes through in one call.
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
    sha1_.update(data, n);
    if (md5_) md5_->update(data, n);
  }
  dat::Digests finish() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string crc(8, '0');
    // Nibbles are taken from the lowest up and written right to left into a zero-filled string:
    // 0x1a2b becomes "00001a2b".
    for (int i = 0; i < 8; ++i) crc[7 - i] = HEX[(crc_ >> (4 * i)) & 0xF];
    return {crc, sha1_.finish(), md5_ ? std::optional(md5_->finish()) : std::nullopt};
  }

 private:
  // zlib gives the starting CRC when called with a null buffer.
  uLong crc_ = crc32_z(0, nullptr, 0);
  platform::Digest sha1_;
  std::optional<platform::Digest> md5_;
};

fs::path cache_path() { return config::config_dir() / std::string(CACHE_NAME); }

}  // namespace

bool is_compressed(const fs::path& file) {
  std::string ext = platform::ascii_lower(file.extension().string());
  return ext == ".cso" || ext == ".zso";
}

std::uint64_t image_size(const fs::path& file) {
  // For a compressed file this is the uncompressed image size from the CSO reader, not the size on
  // disk.
  if (is_compressed(file)) return CsoReader(file).total();
  return platform::file_stamp(file).size;
}

ImageHash hash_image(const fs::path& file, const HashOptions& options, Work& work) {
  Digests digests(options.md5);
  std::uint64_t done = 0;
  if (is_compressed(file)) {
    CsoReader reader(file);
    for (;;) {
      work.check_stop();
      // Each read yields at most CHUNK decompressed bytes; an empty string marks the end of the
      // image.
      std::string chunk = reader.read(static_cast<std::int64_t>(CHUNK));
      if (chunk.empty()) break;
      digests.update(chunk.data(), chunk.size());
      done += chunk.size();
      work.advance(static_cast<double>(done));
    }
  } else {
    platform::InputFile in(file);
    auto buf = std::make_unique_for_overwrite<char[]>(CHUNK);
    for (;;) {
      work.check_stop();
      std::size_t n = in.read(buf.get(), CHUNK);
      if (n == 0) break;
      digests.update(buf.get(), n);
      done += n;
      work.advance(static_cast<double>(done));
      // A read shorter than CHUNK is taken as the end of the file, so the loop stops without
      // another read.
      if (n < CHUNK) break;
    }
  }
  return {done, digests.finish()};
}

// --- the cache: {"<path>": {"size", "mtime_ns", "image_size", "crc32", "sha1", "md5"}} ---

HashCache HashCache::load() {
  HashCache cache;
  try {
    json::value v;
    // Text that does not parse, or a top level that is not an object, gives an empty cache.
    if (!platform::parse_json(platform::read_file(cache_path()), v) || !v.is_object()) return cache;
    for (const auto& [key, value] : v.get_object()) {
      const json::object* o = value.if_object();
      if (!o) continue;
      auto number = [&](std::string_view k) -> std::optional<std::int64_t> {
        const json::value* n = o->if_contains(k);
        if (n && n->is_int64()) return n->as_int64();
        // Integers that boost.json stores as unsigned are accepted only up to INT64_MAX, so the
        // cast cannot wrap.
        if (n && n->is_uint64() && n->as_uint64() <= INT64_MAX) {
          return static_cast<std::int64_t>(n->as_uint64());
        }
        return std::nullopt;
      };
      auto text = [&](std::string_view k) -> std::optional<std::string> {
        const json::value* s = o->if_contains(k);
        if (s && s->is_string()) return std::string(s->get_string());
        return std::nullopt;
      };
      auto size = number("size");
      auto mtime = number("mtime_ns");
      auto image = number("image_size");
      auto crc = text("crc32");
      auto sha1 = text("sha1");
      // A record with a missing field, or a negative size, is skipped on its own while the other
      // records still load; "md5" is optional.
      if (!size || *size < 0 || !mtime || !image || *image < 0 || !crc || !sha1) continue;
      cache.entries_[std::string(key)] = {
          {static_cast<std::uint64_t>(*size), *mtime},
          {static_cast<std::uint64_t>(*image), {*crc, *sha1, text("md5")}}};
    }
  } catch (const std::exception&) {
    // A missing or unreadable cache is an empty one: files are hashed again.
  }
  return cache;
}

void HashCache::save() const {
  json::object o;
  for (const auto& [path, e] : entries_) {
    json::object r{{"size", e.stamp.size},
                   {"mtime_ns", e.stamp.mtime_ns},
                   {"image_size", e.hash.image_size},
                   {"crc32", e.hash.digests.crc32},
                   {"sha1", e.hash.digests.sha1}};
    // MD5 is stored only when it was computed, so a later `find` that needs it misses and the file
    // is hashed again.
    if (e.hash.digests.md5) r["md5"] = *e.hash.digests.md5;
    o[path] = std::move(r);
  }
  // The settings folder may not exist yet on the first save.
  platform::make_dirs(config::config_dir());
  fs::path file = cache_path();
  platform::write_file_atomic(file, file.string() + ".tmp", platform::to_json_text(o));
}

const ImageHash* HashCache::find(const std::string& path, const platform::FileStamp& stamp,
                                 bool need_md5) const {
  auto it = entries_.find(path);
  // Both size and modification time must equal the stamp the file was hashed at; any change
  // misses.
  if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
  if (need_md5 && !it->second.hash.digests.md5) return nullptr;
  return &it->second.hash;
}

void HashCache::put(const std::string& path, const platform::FileStamp& stamp, ImageHash hash) {
  // Replaces any earlier result for the path; it stays in memory only until `save`.
  entries_[path] = {stamp, std::move(hash)};
}

}  // namespace tess::psp::dump_hash
