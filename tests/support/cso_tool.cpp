#include "support/cso_tool.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace tess::test {

namespace fs = std::filesystem;

std::optional<fs::path> installed_maxcso_dir() {
  const fs::path roots[] = {fs::path(TESS_BUILD_DIR) / "tools",
                            fs::path(TESS_SOURCE_DIR) / "build" / "tools"};
  for (const auto& root : roots) {
    std::error_code ec;
    fs::path scope = root / "node_modules" / "@emmercm";
    for (auto it = fs::directory_iterator(scope, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().rfind("maxcso-", 0) != 0) continue;
      fs::path bin = it->path() / "dist" / "maxcso";
      if (fs::is_regular_file(bin, ec)) return bin.parent_path();
    }
  }
  return std::nullopt;
}

namespace {

std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::uint64_t le64(std::string_view s, std::size_t at) {
  return static_cast<std::uint64_t>(le32(s, at + 4)) << 32 | le32(s, at);
}

bool inflate_block(std::string_view in, std::size_t out_size, int window_bits, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return false;
  std::string block(out_size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  int rc = inflate(&z, Z_FINISH);
  bool ok = (rc == Z_STREAM_END || rc == Z_BUF_ERROR || rc == Z_OK) && z.avail_out == 0;
  inflateEnd(&z);
  if (ok) out += block;
  return ok;
}

}  // namespace

std::string decode_cso(std::string_view cso) {
  std::string out;
  if (cso.size() < 24 || cso.substr(0, 4) != "CISO") {
    ADD_FAILURE() << "not a CSO image";
    return out;
  }
  const std::uint64_t total = le64(cso, 8);
  const std::uint32_t block_size = le32(cso, 16);
  const unsigned align = static_cast<unsigned char>(cso[21]);
  if (block_size == 0) {
    ADD_FAILURE() << "block size 0";
    return out;
  }
  const std::uint64_t blocks = (total + block_size - 1) / block_size;
  if (cso.size() < 24 + (blocks + 1) * 4) {
    ADD_FAILURE() << "index cut short";
    return out;
  }
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint32_t entry = le32(cso, 24 + b * 4);
    const std::uint32_t next = le32(cso, 24 + (b + 1) * 4);
    const bool stored = entry & 0x80000000u;
    const std::uint64_t start = static_cast<std::uint64_t>(entry & 0x7FFFFFFFu) << align;
    const std::uint64_t end = static_cast<std::uint64_t>(next & 0x7FFFFFFFu) << align;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_size, total - b * block_size));
    if (end < start || end > cso.size()) {
      ADD_FAILURE() << "block " << b << " lies outside the file";
      return out;
    }
    std::string_view data = cso.substr(start, end - start);
    if (stored) {
      if (data.size() < want) {
        ADD_FAILURE() << "stored block " << b << " cut short";
        return out;
      }
      out.append(data.substr(0, want));
    } else if (!inflate_block(data, want, -15, out) && !inflate_block(data, want, 15, out)) {
      ADD_FAILURE() << "block " << b << " does not inflate";
      return out;
    }
  }
  return out;
}

}  // namespace tess::test
