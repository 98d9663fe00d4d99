// Hashing of game images for the dump check: CRC-32, SHA-1 and, when asked, MD5 of the disc
// image a file holds, in one read of the file that feeds every digest. A plain image is
// hashed as its bytes are; a CSO or ZSO by the ISO inside it, decompressed block by block as
// it is read (CsoReader; a ZSO only where the build has LZ4) and never written out. Also the cache
// of results, kept in the settings folder and keyed by path, size and modification time, so that an
// unchanged file is never read twice.
//
// Hashing runs on the calling thread and reports to the work port: `advance` with the image
// bytes hashed so far after every chunk, and a stop asked for through the port is honoured
// between chunks (Cancelled; nothing is written). The cache is a value; loading never fails,
// saving replaces the file atomically and throws Error when it cannot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/file_read.hpp"
#include "psp/dat.hpp"
#include "psp/work.hpp"

namespace tess::psp::dump_hash {

// Bytes read (or decompressed) and hashed at a time.
inline constexpr std::size_t CHUNK = 1u << 20;
// The cache file in the settings folder.
inline constexpr std::string_view CACHE_NAME = "dump-hashes.json";

// What hashing one file gives: the size of the disc image it holds and the image's digests.
struct ImageHash {
  std::uint64_t image_size = 0;
  dat::Digests digests;
};

struct HashOptions {
  bool md5 = false;  // also MD5, for DATs whose entries carry no SHA-1
};

// Whether a file is hashed by the image inside it (".cso" and ".zso", compared lower-cased).
bool is_compressed(const std::filesystem::path& file);

// The size of the disc image the file holds: a plain image's file size, a CSO's or ZSO's
// uncompressed size. Throws as opening the file does ("not a CISO/CSO file" for a
// compressed image of another kind, and for a ZSO in a build without LZ4 the reader's
// message that says so).
std::uint64_t image_size(const std::filesystem::path& file);

// Hashes the image in `file`. Throws Cancelled when a stop was asked for, NotFound, or Error
// for a file that cannot be read or decoded.
ImageHash hash_image(const std::filesystem::path& file, const HashOptions& options, Work& work);

// The results of earlier hashing, by path.
class HashCache {
 public:
  // The cache file of the settings folder; an empty cache when it is missing or damaged.
  static HashCache load();
  // Replaces the cache file. Throws Error.
  void save() const;

  // The result for `path` when it was hashed at exactly this stamp (with MD5 when
  // `need_md5`); nullptr otherwise.
  const ImageHash* find(const std::string& path, const platform::FileStamp& stamp,
                        bool need_md5 = false) const;
  void put(const std::string& path, const platform::FileStamp& stamp, ImageHash hash);
  // Drops the results of files directly in `folder` that `keep` does not name.
  template <class Keep>
  void prune(const std::string& folder, Keep keep) {
    std::string prefix = folder.ends_with('/') ? folder : folder + '/';
    for (auto it = entries_.begin(); it != entries_.end();) {
      bool inside = it->first.size() > prefix.size() && it->first.starts_with(prefix) &&
                    it->first.find('/', prefix.size()) == std::string::npos;
      if (inside && !keep(it->first)) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    platform::FileStamp stamp;
    ImageHash hash;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace tess::psp::dump_hash
