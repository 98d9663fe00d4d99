/*
 * Tests for the settings store and its HTTP route, each run against a temporary HOME so
 * config.json lives under its own .tessarine folder. load fills every known member from the
 * defaults in a fixed order and drops unknown ones. save writes that same fixed form through a
 * temporary file. The /api/config route returns the settings together with flags worked out from
 * the filesystem and PATH on each request.
 */
#include "psp/config.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json_text.hpp"
#include "psp/lz4_block.hpp"
#include "support/test_server.hpp"

namespace tess::psp::config {
namespace {

namespace json = boost::json;
using test::TempDir;

// Declared after home_, env_ points HOME at it for the whole test and is undone before the folder
// goes.
class ConfigTest : public ::testing::Test {
 protected:
  TempDir home_;
  test::ScopedEnv env_{"HOME", home_.path().string()};
};

// The expected text lists every default in the fixed member order, and loading must not create the
// settings folder.
TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
  json::object cfg = load();
  EXPECT_EQ(
      platform::to_json_text(cfg),
      R"({"library_dir": "", "cfw_dir": "", "verify_after_copy": true, )"
      R"("compress_to_cso": false, "skip_existing": true, "last_card": "", )"
      R"("first_run_done": false, "pops_bin": "", "pops_args": "{bin} \"{input}\" \"{output}\"", )"
      R"("saves_dir": "", "dat_files": [], "compressor": "built-in", "compress_profile": "console", )"
      R"("compress_format": "cso"})");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".tessarine"));
}

TEST_F(ConfigTest, SaveWritesTheExactFileForm) {
  json::object in;
  in["pops_bin"] = "/Apps/p\xC3\xB6ps";
  in["colour"] = "red";
  in["cfw_dir"] = nullptr;
  in["skip_existing"] = "no";
  json::object saved = save(in);
  EXPECT_FALSE(saved.contains("colour"));
  EXPECT_EQ(test::read_file(home_ / ".tessarine/config.json"),
            "{\n"
            "  \"library_dir\": \"\",\n"
            "  \"cfw_dir\": null,\n"
            "  \"verify_after_copy\": true,\n"
            "  \"compress_to_cso\": false,\n"
            "  \"skip_existing\": \"no\",\n"
            "  \"last_card\": \"\",\n"
            "  \"first_run_done\": false,\n"
            "  \"pops_bin\": \"/Apps/p\\u00f6ps\",\n"
            "  \"pops_args\": \"{bin} \\\"{input}\\\" \\\"{output}\\\"\",\n"
            "  \"saves_dir\": \"\",\n"
            "  \"dat_files\": [],\n"
            "  \"compressor\": \"built-in\",\n"
            "  \"compress_profile\": \"console\",\n"
            "  \"compress_format\": \"cso\"\n"
            "}");
  json::object back = load();
  EXPECT_EQ(back.at("pops_bin"), "/Apps/p\xC3\xB6ps");
  EXPECT_EQ(back.at("skip_existing"), "no");
  EXPECT_TRUE(back.at("cfw_dir").is_null());
  EXPECT_FALSE(std::filesystem::exists(home_ / ".tessarine/config.json.tmp"));
}

// A top-level array, broken JSON, a bare string and a string holding invalid UTF-8 each load as
// the defaults.
TEST_F(ConfigTest, BadFilesGiveDefaults) {
  for (const char* text : {"[1, 2]", "{oops", "\"str\"", "{\"library_dir\": \"\xFF\"}"}) {
    test::write_file(home_ / ".tessarine/config.json", text);
    EXPECT_EQ(load(), defaults()) << text;
  }
}

// Members come back in the defaults' order whatever order the file uses, so library_dir comes
// first. An unknown member is neither kept by load nor written back by save.
TEST_F(ConfigTest, ReadingTakesAnyOrderAndIgnoresUnknownMembers) {
  test::write_file(home_ / ".tessarine/config.json",
                   R"({"extra": 1, "skip_existing": false, "library_dir": "/G"})");
  json::object cfg = load();
  EXPECT_EQ(cfg.begin()->key(), "library_dir");
  EXPECT_EQ(cfg.at("library_dir"), "/G");
  EXPECT_EQ(cfg.at("skip_existing"), false);
  EXPECT_FALSE(cfg.contains("extra"));
  save(cfg);
  EXPECT_EQ(test::read_file(home_ / ".tessarine/config.json").find("extra"), std::string::npos);
}

// Eight threads each save 50 times and read the file straight after each save. Every read must
// parse, so no reader ever sees a half-written file, and the final library_dir is one of the
// values the threads wrote.
TEST_F(ConfigTest, OverlappingSavesAlwaysLeaveOneCompleteFile) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failed] {
      for (int i = 0; i < 50; ++i) {
        json::object cfg;
        cfg["library_dir"] = "/lib/" + std::to_string(t) + "/" + std::to_string(i);
        try {
          save(cfg);
        } catch (const std::exception&) {
          failed = true;
        }
        json::value v;
        if (!platform::parse_json(test::read_file(config_path()), v)) failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(std::string(load().at("library_dir").as_string()).substr(0, 5), "/lib/");
}

// The first save leaves a good file. With a folder in the place of config.json.tmp the second save
// throws Error, and the first value remains.
TEST_F(ConfigTest, SaveFailureKeepsThePreviousFile) {
  save(json::object{{"library_dir", "/first"}});
  // A folder in the temporary file's place makes writing it fail.
  std::filesystem::create_directory(home_ / ".tessarine/config.json.tmp");
  EXPECT_THROW(save(json::object{{"library_dir", "/second"}}), Error);
  EXPECT_EQ(load().at("library_dir"), "/first");
}

// GET ignores a query string and answers with config first, plus the maxcso and pops flags. POST
// keeps known members, drops unknown ones and answers with the full config alone. A body that is
// not an object gets status 500 and changes nothing.
TEST(ConfigRoutes, GetAndPost) {
  test::TestServer server;
  auto res = server.get("/api/config?x=1");
  ASSERT_EQ(res.status, 200);
  json::value v = res.json();
  EXPECT_EQ(v.as_object().begin()->key(), "config");
  EXPECT_EQ(v.at("maxcso").kind(), json::kind::bool_);
  EXPECT_EQ(v.at("pops"), false);
  EXPECT_EQ(v.at("config").at("pops_args"), "{bin} \"{input}\" \"{output}\"");

  res = server.post("/api/config", json::object{{"library_dir", "/Games"}, {"colour", "red"}});
  ASSERT_EQ(res.status, 200);
  v = res.json();
  EXPECT_EQ(v.as_object().size(), 1u);
  EXPECT_EQ(v.at("config").at("library_dir"), "/Games");
  EXPECT_EQ(v.at("config").as_object().size(), defaults().size());
  EXPECT_TRUE(std::filesystem::exists(server.home() / ".tessarine/config.json"));

  // The pops flag follows the setting naming an existing entry.
  test::write_file(server.home() / "popstation", "");
  server.post("/api/config", json::object{{"pops_bin", (server.home() / "popstation").string()}});
  EXPECT_EQ(server.get("/api/config").json().at("pops"), true);

  // A body that is not an object changes nothing.
  res = server.client().post_raw("/api/config", "[1, 2]");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(server.get("/api/config").json().at("config").at("library_dir"), "/Games");
}

// PATH is narrowed to a temporary folder ahead of the system folders. maxcso counts as found once
// a script of that name is written there, and the next GET sees it without restarting the server.
TEST(ConfigRoutes, MaxcsoFlagLooksOnPathEachTime) {
  test::TestServer server;
  TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(server.get("/api/config").json().at("maxcso"), false);
  test::write_script(bin / "maxcso", "exit 0\n");
  EXPECT_EQ(server.get("/api/config").json().at("maxcso"), true);
}

// Compression is ready with the built-in writer whatever PATH holds, and with maxcso chosen
// only while the tool is found.
TEST(ConfigRoutes, CompressReadyFollowsTheChosenCompressor) {
  // With the built-in writer and the CSO format, compression is ready. Choosing zso ties readiness
  // to LZ4 support, and the zso flag reports that support directly.
  test::TestServer server;
  TempDir bin;
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  json::value v = server.get("/api/config").json();
  EXPECT_EQ(v.at("compress_ready"), true);
  EXPECT_EQ(v.at("compress_ext"), ".cso");
  EXPECT_EQ(v.at("zso"), lz4::supported());
  server.post("/api/config", json::object{{"compress_format", "zso"}});
  v = server.get("/api/config").json();
  EXPECT_EQ(v.at("compress_ready"), lz4::supported());
  EXPECT_EQ(v.at("compress_ext"), ".zso");
  // maxcso writes CSOs, whatever the format setting says.
  server.post("/api/config", json::object{{"compressor", "maxcso"}});
  v = server.get("/api/config").json();
  EXPECT_EQ(v.at("compress_ready"), false);
  EXPECT_EQ(v.at("compress_ext"), ".cso");
  test::write_script(bin / "maxcso", "exit 0\n");
  EXPECT_EQ(server.get("/api/config").json().at("compress_ready"), true);
}

}  // namespace
}  // namespace tess::psp::config
