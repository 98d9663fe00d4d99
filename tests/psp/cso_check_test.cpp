/*
 * Tests for finding what keeps the console's firmware from reading a CSO or ZSO image, and for
 * recompressing such images in place. Test images are built from a text phrase mixed with
 * pseudo-random bytes, written by a helper CSO writer or by compress_image, and sometimes damaged
 * at chosen header or index fields. Recompression runs through a RecordingWork that records
 * progress reports, kept results and stop requests. The tests check the sequence of reports, a
 * stop partway through, and a failure that comes before anything is written.
 */
#include "psp/cso_check.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "psp/byte_order.hpp"
#include "psp/cso_read.hpp"
#include "psp/cso_write.hpp"
#include "psp/lz4_block.hpp"
#include "support/cso_writer.hpp"
#include "support/recording_work.hpp"
#include "support/test_server.hpp"

namespace tess::psp::cso {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TempDir;

// Words with noise between them: some blocks pack, some are stored plainly.
std::string image(std::size_t n) {
  // A fixed seed makes every call with the same n give the same bytes, and the top byte of each
  // step supplies one noise byte.
  std::string s;
  std::uint64_t x = 7;
  while (s.size() < n) {
    s += "the quick brown fox jumps over the lazy card ";
    for (int i = 0; i < 40; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      s += static_cast<char>(x >> 56);
    }
  }
  s.resize(n);
  return s;
}

// `cso` with its 4-byte little-endian field at `at` set to `v`.
std::string with_u32(std::string cso, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) cso[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return cso;
}

// A good image has no problems. Each damaged image must give its problems in the listed order,
// each containing the given word, and firmware_problem has a value exactly when that list is
// non-empty. Data that is not a CSO, and a missing file, give no problems at all.
TEST(CsoFirmwareCheck, NamesWhatTheConsoleCannotRead) {
  TempDir dir;
  const std::string data = image(40 * 2048);
  const std::string good = test::make_cso(data);
  // The 24-byte header is followed by 4-byte index entries, and 40 blocks need 41 entries, so the
  // entry at 24 + 4 * 40 holds the end position. With a shift of 8, the value 0x01000000 there
  // becomes 2^32, exactly 4 GiB.
  const std::size_t last_entry = 24 + 4 * 40;  // the index's end position
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> found;  // a word of each problem, in order
  };
  const std::vector<Case> cases = {
      {"the console's form", good, {}},
      {"16 KiB blocks", test::make_cso(data, {.block = 16384}), {"16384"}},
      {"cut short", good.substr(0, good.size() - 100), {"cut short"}},
      // The index's end moved past 4 GiB by a shift of 8: positions too large for 32 bits,
      // and past the end of the file too.
      {"positions past 32 bits",
       with_u32(good.substr(0, 21) + '\x08' + good.substr(22), last_entry, 0x01000000),
       {"4 GiB", "cut short"}},
      {"header sizes the file cannot hold", with_u32(good, 8, 0xFFFFFFFF), {"header"}},
      {"not a CSO", "ISO 9660 and so on", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = test::write_file(dir / "game.cso", c.bytes);
    const std::vector<std::string> problems = firmware_problems(p);
    ASSERT_EQ(problems.size(), c.found.size());
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_NE(problems[i].find(c.found[i]), std::string::npos) << problems[i];
    }
    EXPECT_EQ(firmware_problem(p).has_value(), !c.found.empty());
  }
  EXPECT_TRUE(firmware_problems(dir / "missing.cso").empty());
}

// wide() compresses data_ with 16 KiB blocks, a form the firmware check rejects, as CSO or ZSO
// into dir_/lib. data_ is 3 MiB plus 2048 bytes, so each image spans many blocks.
class Recompress : public ::testing::Test {
 protected:
  // An image written in a form some firmware cannot read, holding `data_`.
  fs::path wide(const std::string& name, Format format = Format::cso) {
    const fs::path iso = test::write_file(dir_ / "work" / "src.iso", data_);
    const fs::path out = dir_ / "lib" / name;
    compress_image(iso, out, {.format = format, .block = 16384});
    return out;
  }

  TempDir dir_;
  const std::string data_ = image(3 * 1024 * 1024 + 2048);
};

// After recompress, each image reads back as data_ with 2048-byte blocks, keeps the format its
// extension names, passes the firmware check and leaves no .tstmp file beside it. The reports
// begin with one plan covering all the plain bytes and items, followed by one item and one log
// line per image.
TEST_F(Recompress, WritesEachImageInTheConsolesFormInPlace) {
  std::vector<fs::path> images = {wide("a.cso")};
  if (lz4::supported()) images.push_back(wide("b.zso", Format::zso));
  test::RecordingWork work;
  json::value result = recompress(images, work);

  EXPECT_EQ(result.at("images"), images.size());
  std::uint64_t after = 0;
  for (const fs::path& p : images) {
    SCOPED_TRACE(p.filename().string());
    CsoReader r(p);
    EXPECT_EQ(r.block(), 2048u);
    EXPECT_EQ(r.zso(), p.extension() == ".zso");
    EXPECT_EQ(r.read(), data_);
    EXPECT_TRUE(firmware_problems(p).empty());
    EXPECT_FALSE(fs::exists(p.string() + ".tstmp"));
    after += fs::file_size(p);
  }
  EXPECT_EQ(result.at("after"), after);

  const auto reports = work.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().kind, "plan");
  EXPECT_EQ(reports.front().amount, static_cast<double>(data_.size() * images.size()));
  EXPECT_EQ(reports.front().items, images.size());
  EXPECT_EQ(work.texts("item").size(), images.size());
  ASSERT_EQ(work.texts("log").size(), images.size());
  EXPECT_EQ(work.texts("log")[0].rfind("re-compressed a.cso: ", 0), 0u) << work.texts("log")[0];
  EXPECT_EQ(work.kept().at("images").as_array().size(), images.size());
  // Progress counts the plain image's bytes, up to the whole of each.
  double last = 0;
  // When two images are written, a last advance equal to data_.size() shows that the amounts are
  // not summed across images.
  for (const auto& r : reports) {
    if (r.kind == "advance") last = r.amount;
  }
  EXPECT_EQ(last, static_cast<double>(data_.size()));
}

// The stop is requested from the report naming b.cso, so a.cso is finished and kept. b.cso stays
// byte for byte as before with no temporary left beside it, and recompress throws Cancelled.
TEST_F(Recompress, StopLeavesTheImageBeingWrittenAsItWas) {
  const fs::path first = wide("a.cso");
  const fs::path second = wide("b.cso");
  const std::string second_before = test::read_file(second);
  test::RecordingWork work;
  // Stopped as the second image starts.
  work.on_report = [&](const test::RecordingWork::Report& r) {
    if (r.kind == "item" && r.text == "b.cso") work.request_stop();
  };
  EXPECT_THROW(recompress({first, second}, work), Cancelled);
  EXPECT_EQ(CsoReader(first).block(), 2048u);
  EXPECT_EQ(test::read_file(second), second_before);
  EXPECT_FALSE(fs::exists(second.string() + ".tstmp"));
  EXPECT_EQ(work.kept(), json::parse(R"({"images": ["a.cso"]})"));
}

// The broken image fails its check before anything is written, so the good image listed first is
// untouched and no report is made at all.
TEST_F(Recompress, ABrokenImageFailsBeforeAnythingIsWritten) {
  const fs::path good = wide("a.cso");
  const std::string before = test::read_file(good);
  const fs::path broken = test::write_file(dir_ / "lib" / "b.cso", "CISO but cut");
  test::RecordingWork work;
  EXPECT_THROW(recompress({good, broken}, work), Error);
  EXPECT_EQ(test::read_file(good), before);
  EXPECT_TRUE(work.reports().empty());
}

}  // namespace
}  // namespace tess::psp::cso
