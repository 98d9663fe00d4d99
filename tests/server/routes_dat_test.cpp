// The DAT and dump-check routes through a real server: import, the verdict in each library
// item, the "verify library" job, the report in both forms, and organize by DAT names.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/digest.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::TempDir;
using test::TestServer;

class DatRoutes : public ::testing::Test {
 protected:
  fs::path lib() const { return tmp_ / "lib"; }

  // A DAT with one game: the image's size and SHA-1 under the DAT name `game`.
  fs::path dat_for(const std::string& game, const std::string& image) {
    // Always writes psp.dat in the temp folder, so a later call replaces the file.
    return test::write_file(tmp_ / "psp.dat",
                            "<datafile><header><name>PSP</name><description>PSP discs</description>"
                            "<version>7</version></header><game name=\"" +
                                game + "\"><rom name=\"" + game + ".iso\" size=\"" +
                                std::to_string(image.size()) + "\" crc=\"00000000\" sha1=\"" +
                                platform::digest_of(platform::DigestKind::sha1, image) +
                                "\"/></game></datafile>");
  }
  // Each listed game's dump status, in listing order.
  std::vector<std::string> dump_statuses() {
    std::vector<std::string> out;
    json::value listed = server_.get("/api/library").json();
    for (const json::value& g : listed.at("games").as_array()) {
      out.emplace_back(g.at("dump").at("status").as_string());
    }
    return out;
  }

  TempDir tmp_;
  TestServer server_;
};

TEST_F(DatRoutes, ImportAnswersTheSummaryOrWhatWasWrong) {
  std::string iso = test::make_game_iso(tmp_ / "work", "Alpha", "ULES00001");
  auto ok = server_.post("/api/dat", {{"path", dat_for("Alpha (Europe)", iso).string()}});
  EXPECT_EQ(ok.status, 200u);
  // Import answers with the DAT's header fields and its count of games.
  EXPECT_EQ(ok.body, R"({"name": "PSP", "description": "PSP discs", "version": "7", "games": 1})");
  auto listed = server_.get("/api/dat").json();
  EXPECT_EQ(listed.at("dats").at(0).at("games"), 1);

  fs::path junk = test::write_file(tmp_ / "notes.txt", "<p>hello</p>");
  struct Case {
    json::value body;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), "no DAT file given"},
      {{{"path", junk.string()}},
       junk.string() + " is not a DAT file: the root element is <p>, not the <datafile> of a DAT"},
  };
  for (const Case& c : cases) {
    auto r = server_.post("/api/dat", c.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json().at("error"), json::value(c.error));
  }
  // A missing file is also refused; only the status is checked here.
  auto missing = server_.post("/api/dat", {{"path", (tmp_ / "gone.dat").string()}});
  EXPECT_EQ(missing.status, 400u);
  // Refused files leave the setting as it was.
  EXPECT_EQ(server_.get("/api/config").json().at("config").at("dat_files").as_array().size(), 1u);
}

TEST_F(DatRoutes, VerifyJobVerdictsReportAndOrganizeByDatName) {
  std::string alpha = test::make_game_iso(tmp_ / "work", "Alpha", "ULES00001");
  std::string other = test::make_game_iso(tmp_ / "work", "Other", "ULUS10002");
  test::write_file(lib() / "alpha.iso", alpha);
  test::write_file(lib() / "other.iso", other);
  ASSERT_EQ(server_.post("/api/config", {{"library_dir", lib().string()}}).status, 200u);

  // Verifying with no DAT in use is refused at once with 400, not run as a job.
  auto refused = server_.post("/api/library/verify", json::object());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.json().at("error"), "No DAT file is in use: import one under Settings first.");

  ASSERT_EQ(server_.post("/api/dat", {{"path", dat_for("Alpha: Europe", alpha).string()}}).status,
            200u);
  EXPECT_EQ(dump_statuses(), (std::vector<std::string>{"unknown", "unknown"}));  // not hashed yet

  // Hashes both images, so grand_total is the sum of their sizes. Alpha matches the DAT; Other has
  // no entry, so it stays unknown rather than bad.
  json::value job = server_.run_job("/api/library/verify", json::object());
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(job.at("kind"), "verify library");
  EXPECT_EQ(job.at("grand_total"), alpha.size() + other.size());
  EXPECT_EQ(job.at("result"), json::parse(R"({"games": 2, "hashed": 2, "cached": 0, )"
                                          R"("verified": 1, "bad": 0, "unknown": 1, )"
                                          R"("unreadable": []})"));
  auto games = server_.get("/api/library").json().at("games");
  // A verified dump carries the DAT's game name and the rom name it expects.
  EXPECT_EQ(games.at(0).at("dump"), json::parse(R"({"status": "verified", "dat_name": )"
                                                R"("Alpha: Europe", "expected_name": )"
                                                R"("Alpha: Europe.iso"})"));
  EXPECT_EQ(games.at(1).at("dump").at("status"), "unknown");

  auto report = server_.get("/api/library/report?format=json");
  ASSERT_EQ(report.status, 200u);
  EXPECT_EQ(report.json().at("items").at(0).at("sha1"),
            json::value(platform::digest_of(platform::DigestKind::sha1, alpha)));
  // "missing" is empty because the DAT's only game is in the library.
  EXPECT_TRUE(report.json().at("missing").as_array().empty());
  auto csv = server_.get("/api/library/report?format=csv");
  EXPECT_EQ(csv.status, 200u);
  // The CSV is served as a UTF-8 download named dump-report.csv.
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("content-disposition"), R"(attachment; filename="dump-report.csv")");
  // Rows end in CRLF, and the row for alpha.iso starts with "file".
  EXPECT_NE(csv.body.find("\r\nfile,alpha.iso,"), std::string::npos);
  // A format other than json or csv is refused.
  EXPECT_EQ(server_.get("/api/library/report?format=xml").status, 400u);

  // By the DAT's name (made safe), keeping the file's extension; the unverified game keeps
  // the convention.
  auto plan = server_.post("/api/organize/plan", {{"naming", "dat"}}).json().at("plan");
  ASSERT_EQ(plan.as_array().size(), 2u);
  // "Alpha: Europe" loses its colon and becomes "Alpha Europe.iso".
  EXPECT_EQ(plan.at(0).at("proposed"), "Alpha Europe.iso");
  // The unverified game keeps the title-and-id form, with the id in brackets.
  EXPECT_EQ(plan.at(1).at("proposed"), "Other [ULUS10002].iso");
}

}  // namespace
}  // namespace tess::server
