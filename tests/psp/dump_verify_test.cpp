// The dump check on real images made here: ISO 9660 images by xorriso, a CSO of one, and a
// DAT written from digests that sha1sum and md5sum work out.
#include "psp/dump_verify.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <random>

#include "platform/process.hpp"
#include "psp/config.hpp"
#include "psp/cso_write.hpp"
#include "psp/dump_hash.hpp"
#include "psp/lz4_block.hpp"
#include "support/cso_writer.hpp"
#include "support/iso_builder.hpp"
#include "support/library_fixtures.hpp"
#include "support/recording_work.hpp"
#include "support/test_server.hpp"

namespace tess::psp::dump_verify {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::RecordingWork;
using test::TempDir;

std::string tool_digest(const char* tool, const fs::path& file) {
  platform::ProcessResult r = platform::run_process({.argv = {tool, file.string()}});
  if (r.status != 0) throw std::runtime_error(std::string(tool) + " failed");
  return r.out.substr(0, r.out.find(' '));
}

std::string crc_of(std::string_view bytes) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx",
                crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  return hex;
}

// Random bytes: incompressible, so that an image of a few MiB is read in several chunks.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class DumpVerify : public ::testing::Test {
 protected:
  fs::path lib() const { return tmp_ / "lib"; }

  // A game image with `filler` bytes of noise beside its PARAM.SFO.
  std::string game_iso(const std::string& title, const std::string& id, std::size_t filler) {
    return test::build_iso(tmp_ / "work", {{"PSP_GAME/PARAM.SFO", test::game_sfo(title, id)},
                                           {"FILLER.BIN", noise(filler, filler + id.size())}});
  }

  // A DAT <rom> of the image bytes, with the digests that the tools give.
  std::string rom(const std::string& game, const std::string& image, bool sha1 = true) {
    fs::path f = test::write_file(tmp_ / "work" / "rom.bin", image);
    std::string out = "  <game name=\"" + game + "\">\n    <rom name=\"" + game + ".iso\" size=\"" +
                      std::to_string(image.size()) + "\" crc=\"" + crc_of(image) + "\" md5=\"" +
                      tool_digest("md5sum", f) + "\"";
    if (sha1) out += " sha1=\"" + tool_digest("sha1sum", f) + "\"";
    return out + "/>\n  </game>\n";
  }

  fs::path write_dat(const std::string& games) {
    return test::write_file(tmp_ / "dats" / "psp.dat",
                            "<?xml version=\"1.0\"?>\n<datafile>\n  <header><name>PSP</name>"
                            "<version>1</version></header>\n" +
                                games + "</datafile>\n");
  }

  static std::map<std::string, std::string> statuses(const std::string& dir) {
    auto entries = library::scan_library(dir);
    auto v = verdicts(entries);
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < entries.size(); ++i) out[entries[i].name] = v[i].status;
    return out;
  }

  TempDir tmp_;
  test::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
};

TEST_F(DumpVerify, JudgesIsosAndACsoByItsIsoThenHashesOnlyWhatChanged) {
  std::string alpha = game_iso("Alpha", "ULES00001", 3 << 20);
  std::string beta = game_iso("Beta", "ULUS10002", 4096);
  std::string gamma = game_iso("Gamma", "NPJH50003", 4096);
  std::string delta = game_iso("Delta", "UCUS98612", 1 << 20);
  // The DAT knows alpha, beta as it was dumped, and delta's ISO by MD5 alone (so that MD5
  // is worked out too); gamma is not in it; "Epsilon" is in it but not in the library.
  fs::path dat =
      write_dat(rom("Alpha (Europe)", alpha) + rom("Beta (USA) [ULUS-10002]", beta) +
                rom("Delta (USA)", delta, false) +
                rom("Epsilon (Japan) [ULJM-05001]", game_iso("Epsilon", "ULJM05001", 10)));
  dat::DatSummary s = dat::import_dat(dat.string());
  EXPECT_EQ(s.name, "PSP");
  EXPECT_EQ(s.games, 4u);

  test::write_file(lib() / "alpha.iso", alpha);
  beta[beta.size() - 100] ^= 0x01;  // one byte of the filler changed: same size, same id
  test::write_file(lib() / "beta.iso", beta);
  test::write_file(lib() / "gamma.iso", gamma);
  test::write_file(lib() / "delta.cso", test::make_cso(delta));
  test::write_file(lib() / "e.zso", "ZISO but nothing this reader knows");

  RecordingWork work;
  VerifyResult r = verify_library(lib().string(), work);
  EXPECT_EQ(r.games, 5u);
  EXPECT_EQ(r.hashed, 4u);
  EXPECT_EQ(r.cached, 0u);
  EXPECT_EQ(r.verified, 2u);
  EXPECT_EQ(r.bad, 1u);
  EXPECT_EQ(r.unknown, 2u);
  EXPECT_EQ(r.unreadable, std::vector<std::string>{"e.zso"});
  EXPECT_EQ(work.texts("item"),
            (std::vector<std::string>{"alpha.iso", "beta.iso", "delta.cso", "gamma.iso"}));
  // The plan counts image bytes: the CSO by the ISO it holds.
  auto reports = work.reports();
  auto plan = std::find_if(reports.begin(), reports.end(),
                           [](const auto& rep) { return rep.kind == "plan"; });
  ASSERT_NE(plan, reports.end());
  EXPECT_EQ(plan->amount,
            static_cast<double>(alpha.size() + beta.size() + gamma.size() + delta.size()));
  EXPECT_EQ(plan->items, 4u);
  // A damaged ZSO header, or no LZ4 to read a ZSO at all.
  EXPECT_EQ(work.texts("log").front(),
            lz4::supported()
                ? "cannot read e.zso: invalid CSO image: block size too large"
                : "cannot read e.zso: this build cannot read or write ZSO images (no LZ4)");

  const std::map<std::string, std::string> want{{"alpha.iso", "verified"},
                                                {"beta.iso", "bad"},
                                                {"delta.cso", "verified"},
                                                {"e.zso", "unknown"},
                                                {"gamma.iso", "unknown"}};
  EXPECT_EQ(statuses(lib().string()), want);
  auto entries = library::scan_library(lib().string());
  auto v = verdicts(entries);
  EXPECT_EQ(v[1].dat_name, "Beta (USA) [ULUS-10002]");  // bad: the entry it should have been
  EXPECT_EQ(v[2].expected_name, "Delta (USA).iso");

  RecordingWork again;
  VerifyResult r2 = verify_library(lib().string(), again);
  EXPECT_EQ(r2.hashed, 0u);
  EXPECT_EQ(r2.cached, 4u);
  EXPECT_TRUE(again.texts("item").empty());
  for (const auto& rep : again.reports()) EXPECT_NE(rep.kind, "advance");

  // A new modification time is a change, even within the same second and size.
  test::set_mtime(lib() / "gamma.iso", 1'700'000'000);
  RecordingWork third;
  VerifyResult r3 = verify_library(lib().string(), third);
  EXPECT_EQ(third.texts("item"), std::vector<std::string>{"gamma.iso"});
  EXPECT_EQ(r3.cached, 3u);

  // The report: every file with its verdict and digests, and the DAT's game the library
  // lacks.
  Report report = make_report(lib().string());
  ASSERT_EQ(report.items.size(), 5u);
  EXPECT_EQ(report.items[0].status, "verified");
  EXPECT_EQ(report.items[0].dat, "PSP");
  EXPECT_EQ(report.items[0].sha1, tool_digest("sha1sum", lib() / "alpha.iso"));
  EXPECT_EQ(report.items[2].md5, tool_digest("md5sum", test::write_file(tmp_ / "d.iso", delta)));
  EXPECT_EQ(report.items[3].crc32, std::nullopt);  // e.zso was never hashed
  ASSERT_EQ(report.missing.size(), 1u);
  EXPECT_EQ(report.missing[0].game, "Epsilon (Japan) [ULJM-05001]");
  EXPECT_EQ(report.missing[0].game_id, "ULJM05001");
  std::string csv = report_csv(report);
  EXPECT_TRUE(
      csv.starts_with("kind,file,path,size,title,game_id,status,dat,dat_name,"
                      "expected_name,crc32,md5,sha1\r\n"));
  EXPECT_NE(
      csv.find(
          "\r\nmissing,,," + std::to_string(report.missing[0].size) +
          ",,ULJM05001,missing,PSP,Epsilon (Japan) [ULJM-05001],Epsilon (Japan) [ULJM-05001].iso,"),
      std::string::npos);
}

// A ZSO written by the built-in compressor is judged by the ISO it holds, as a CSO is: the
// same digests as the ISO's bytes, and a clear message in a build that cannot read it.
TEST_F(DumpVerify, AZsoIsJudgedByItsIso) {
  std::string iso = game_iso("Zeta", "ULES00009", 3 << 20);
  dat::import_dat(write_dat(rom("Zeta (Europe)", iso)).string());
  fs::path plain = test::write_file(tmp_ / "work" / "zeta.iso", iso);
  fs::path zso = lib() / "zeta.zso";
  fs::create_directories(lib());
  if (!lz4::supported()) {
    EXPECT_THROW(cso::compress_image(plain, zso, {.format = cso::Format::zso}), Error);
    GTEST_SKIP() << "built without LZ4";
  }
  cso::compress_image(plain, zso, {.format = cso::Format::zso});
  ASSERT_EQ(test::read_file(zso).substr(0, 4), "ZISO");

  RecordingWork hashing;
  dump_hash::ImageHash h = dump_hash::hash_image(zso, {.md5 = true}, hashing);
  EXPECT_EQ(h.image_size, iso.size());
  EXPECT_EQ(h.digests.crc32, crc_of(iso));
  EXPECT_EQ(h.digests.sha1, tool_digest("sha1sum", plain));
  EXPECT_EQ(h.digests.md5, tool_digest("md5sum", plain));
  EXPECT_EQ(hashing.reports().back().amount, static_cast<double>(iso.size()));

  RecordingWork work;
  VerifyResult r = verify_library(lib().string(), work);
  EXPECT_EQ(r.verified, 1u);
  EXPECT_TRUE(r.unreadable.empty());
  EXPECT_EQ(statuses(lib().string()),
            (std::map<std::string, std::string>{{"zeta.zso", "verified"}}));
}

TEST_F(DumpVerify, AMalformedDatIsRefusedAndNothingIsKept) {
  std::string iso = game_iso("Alpha", "ULES00001", 10);
  fs::path good = write_dat(rom("Alpha (Europe)", iso));
  dat::import_dat(good.string());
  const fs::path index = config::config_dir() / std::string(dat::INDEX_NAME);
  const std::string index_before = test::read_file(index);

  fs::path bad = test::write_file(tmp_ / "dats" / "bad.dat",
                                  "<datafile>\n<game name=\"x\">\n<rom name=\"a\" size=\"1\"/>\n");
  try {
    dat::import_dat(bad.string());
    ADD_FAILURE() << "imported";
  } catch (const dat::DatError& e) {
    EXPECT_STREQ(e.what(), "not well-formed XML: line 4: <game> is never closed");
  }
  EXPECT_EQ(test::read_file(index), index_before);
  EXPECT_EQ(config::load().at("dat_files"), json::array({good.string()}));
  ASSERT_EQ(dat::load_dats().size(), 1u);
  EXPECT_EQ(dat::load_dats()[0].path, good.string());
}

TEST_F(DumpVerify, AStopMidHashKeepsTheFilesHashedBeforeIt) {
  std::string a = game_iso("Alpha", "ULES00001", 3 << 20);
  std::string b = game_iso("Beta", "ULUS10002", 3 << 20);
  dat::import_dat(write_dat(rom("Alpha", a) + rom("Beta", b)).string());
  test::write_file(lib() / "a.iso", a);
  test::write_file(lib() / "b.iso", b);

  // Stopped after the first chunk of the second file.
  RecordingWork work;
  int items = 0;
  work.on_report = [&](const RecordingWork::Report& r) {
    if (r.kind == "item") ++items;
    if (r.kind == "advance" && items == 2) work.request_stop();
  };
  EXPECT_THROW(verify_library(lib().string(), work), Cancelled);
  auto advances = work.reports();
  EXPECT_EQ(advances.back().kind, "advance");
  EXPECT_EQ(advances.back().amount, static_cast<double>(dump_hash::CHUNK));
  EXPECT_EQ(work.kept(), json::value({{"hashed", 1}}));

  RecordingWork rest;
  VerifyResult r = verify_library(lib().string(), rest);
  EXPECT_EQ(rest.texts("item"), std::vector<std::string>{"b.iso"});
  EXPECT_EQ(r.cached, 1u);
  EXPECT_EQ(r.verified, 2u);
}

TEST(DumpReport, CsvQuotesFieldsAndKeepsFormulaLikeNamesAsText) {
  Report r;
  r.items.push_back({"a, \"b\".iso", "/l/a, \"b\".iso", 5, "T", std::nullopt, "unknown"});
  r.missing.push_back({"=HYPERLINK(\"x\")", "-Game", "@g.iso", 7});
  EXPECT_EQ(report_csv(r),
            "kind,file,path,size,title,game_id,status,dat,dat_name,expected_name,crc32,md5,sha1\r\n"
            "file,\"a, \"\"b\"\".iso\",\"/l/a, \"\"b\"\".iso\",5,T,,unknown,,,,,,\r\n"
            "missing,,,7,,,missing,\"'=HYPERLINK(\"\"x\"\")\",'-Game,'@g.iso,,,\r\n");
}

}  // namespace
}  // namespace tess::psp::dump_verify
