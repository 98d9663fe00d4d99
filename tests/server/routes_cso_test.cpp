// POST /api/cso/recompress through a real server: its checks, and a library CSO that some
// firmware cannot read marked in the listing, written again and no longer marked.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "psp/cso_read.hpp"
#include "support/cso_writer.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::TempDir;
using test::TestServer;

TEST(CsoRoutes, RecompressChecksTheRequest) {
  TestServer server;
  struct Case {
    json::value body;
    const char* error;
  };
  // Every body answers 400. A list holding one non-CSO path is refused whole, and the error names
  // that path.
  const std::vector<Case> cases = {
      {json::object{}, "no images selected"},
      {{{"paths", json::array{}}}, "no images selected"},
      {{{"paths", "/lib/a.cso"}}, "paths must be a list of paths"},
      {{{"paths", {1}}}, "paths must be a list of paths"},
      {{{"paths", {"/lib/a.cso", "/lib/b.iso"}}}, "Not a CSO or ZSO image: /lib/b.iso"},
      {{{"paths", {std::string("/lib/a\0.cso", 11)}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    auto res = server.post("/api/cso/recompress", c.body);
    EXPECT_EQ(res.status, 400u);
    if (c.error) {
      EXPECT_EQ(res.json().at("error"), c.error);
    }
  }
}

TEST(CsoRoutes, LibraryMarksAnImageAndRecompressingClearsTheMark) {
  TempDir dir;
  TestServer server;
  const std::string image = test::make_game_iso(dir / "work", "Wide", "ULUS10009");
  // A CSO written with 16384-byte blocks is the case the library must flag.
  const fs::path cso =
      test::write_file(dir / "lib" / "Wide.cso", test::make_cso(image, {.block = 16384}));
  // Pointing library_dir at the folder makes the listing see the CSO.
  ASSERT_EQ(server.post("/api/config", {{"library_dir", (dir / "lib").string()}}).status, 200u);

  json::value listed = server.get("/api/library").json();
  const json::value& problem = listed.at("games").at(0).at("cso_problem");
  ASSERT_TRUE(problem.is_string());
  // The problem text must name the offending block size.
  EXPECT_NE(std::string(problem.as_string()).find("16384"), std::string::npos) << problem;

  json::value job = server.run_job("/api/cso/recompress", {{"paths", {cso.string()}}});
  ASSERT_EQ(job.at("status"), "done") << json::serialize(job);
  EXPECT_EQ(job.at("kind"), "recompress");
  EXPECT_EQ(job.at("files_done"), 1);
  EXPECT_EQ(job.at("result").at("images"), 1);
  // "after" is the size of the rewritten file on disk.
  EXPECT_EQ(job.at("result").at("after"), fs::file_size(cso));
  psp::CsoReader reader(cso);
  // The rewrite uses 2048-byte blocks, and it must still decompress to the original image.
  EXPECT_EQ(reader.block(), 2048u);
  EXPECT_TRUE(reader.read() == image) << "the CSO does not hold the image";

  listed = server.get("/api/library").json();
  EXPECT_EQ(listed.at("games").at(0).at("cso_problem"), nullptr);
}

}  // namespace
}  // namespace tess::server
