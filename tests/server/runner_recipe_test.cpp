// The recipe build job over HTTP: the route's checks, the three phases, the combined
// counters, compression through a fake maxcso and settings read while the job runs.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "psp/cso_read.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/test_server.hpp"
#include "support/tree_snapshot.hpp"

namespace tess {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::TempDir;
using test::TestServer;

// A stand-in for maxcso: writes "CSO of " and the ISO's bytes to the path after "-o",
// printing percentages on the way. While a file "hold" exists beside it, it prints 50 %,
// creates "started" and waits until "hold" is removed, so a test can look at the job in the
// middle of a game and change things before the next one.
fs::path write_fake_maxcso(const fs::path& dir) {
  // The directory is pasted into the script as literal single-quoted paths, so the "hold" and
  // "started" files are checked beside the script wherever it is written.
  const std::string d = dir.string();
  // The first printf emits progress with carriage returns and a split line, as the real tool does.
  // The output file ("$3") is written before the hold loop, so a held game already has its .cso on
  // the card.
  return test::write_script(dir / "maxcso",
                            "printf '12.5%%\\r13%%\\r\\n'\n"
                            "printf 'CSO of ' > \"$3\" && cat \"$1\" >> \"$3\" || exit 3\n"
                            "if [ -e '" +
                                d +
                                "/hold' ]; then\n"
                                "  printf '50%%\\n'\n"
                                "  touch '" +
                                d +
                                "/started'\n"
                                "  while [ -e '" +
                                d +
                                "/hold' ]; do sleep 0.02; done\n"
                                "fi\n");
}

// Each test gets its own temporary tree, a PATH whose first entry is work_/bin, a server and an
// empty card folder. Members are built in declaration order, not initializer order, so work_
// exists before path_env_ and card_ use it, and PATH is changed before server_ is constructed.
class RecipeBuild : public ::testing::Test {
 protected:
  // Putting work_/bin first on PATH lets a fake maxcso written there be found ahead of any real
  // one.
  RecipeBuild()
      : path_env_("PATH", (work_ / "bin").string() + ":" + std::getenv("PATH")),
        card_(work_ / "card") {
    fs::create_directories(card_);
    fs::create_directories(work_ / "bin");
    // These tests drive the outside tool: chosen in the settings, it behaves as it always has.
    set_config({{"compressor", "maxcso"}});
  }

  // Each game's bytes are its name's first letter repeated, so "first.iso" with 1000 gives 1000
  // 'f' bytes. A copy or a CSO payload can then be checked by content.
  fs::path game(const std::string& name, std::size_t size) {
    return test::write_file(work_ / "games" / name, std::string(size, name[0]));
  }

  // EXPECT rather than ASSERT, so a refused save is reported and then the .at() lookup throws.
  std::string save(json::object recipe) {
    auto r = server_.post("/api/recipes/save", recipe);
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(r.json().at("recipe").at("id").as_string());
  }

  void set_config(const json::object& values) {
    auto r = server_.post("/api/config", values);
    EXPECT_EQ(r.status, 200u) << r.body;
  }

  // Returns as soon as the job is accepted. Paired with the "hold" file, this lets a test look at
  // the job mid-run.
  std::string start(const std::string& id) {
    auto r = server_.post("/api/recipes/run", {{"card", card_.string()}, {"id", id}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return std::string(r.json().at("job_id").as_string());
  }

  // Blocks until the job ends and hands back its final record, which the tests check for "status"
  // and counters.
  json::value run(const std::string& id) {
    return server_.run_job("/api/recipes/run", {{"card", card_.string()}, {"id", id}});
  }

  // Polls the job until `ready` holds for its record (or a minute passes) and returns the
  // last record seen.
  template <class Pred>
  json::value poll_until(const std::string& job_id, Pred ready) {
    json::value v;
    // Each poll replaces v, so if the minute runs out the caller still sees the last record rather
    // than an empty value.
    test::eventually([&] {
      v = server_.get("/api/job/" + job_id).json();
      return ready(v);
    });
    return v;
  }

  // The fake tool creates the file (empty) once it holds: its existence is the state.
  void wait_for_file(const fs::path& p) {
    // ASSERT inside a void helper only leaves the helper, not the calling test.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(p); })) << p;
  }

  // Returns a copy of the job's log lines as an array.
  static json::array log_of(const json::value& job) { return job.at("log").as_array(); }

  TempDir work_;
  // Declared before server_ so the altered PATH is in place when the server is built.
  test::ScopedEnv path_env_;
  TestServer server_;
  fs::path card_;
};

// The route refuses bad requests in a fixed order: the card is checked before the recipe id, and
// the id before the compressor. The third case has a bogus id but still gets the card error. The
// case with the numeric id 7 is refused even though a recipe with the string id "7" exists.
TEST_F(RecipeBuild, RouteChecksAnswerInOrderAndTouchNothing) {
  test::MacHostInUse mac;  // whose install hint the refusal names
  // The id is left to the server; the returned value is the one to post back.
  const std::string plain = save({{"name", "plain"}});
  // Saved with a string id so the later numeric-id case shows that ids are not matched across JSON
  // types.
  save({{"id", "7"}, {"name", "string seven"}});
  const std::string compressing = save({{"name", "small"}, {"compress", true}});
  const std::string card = card_.string();
  struct Case {
    json::value body;
    unsigned status;
    const char* answer;
  } cases[] = {
      {json::object{}, 400, R"({"error": "no card selected"})"},
      {{{"card", ""}, {"id", plain}}, 400, R"({"error": "no card selected"})"},
      {{{"card", nullptr}, {"id", "nope"}}, 400, R"({"error": "no card selected"})"},
      {{{"card", card}, {"id", "nope"}}, 404, R"({"error": "recipe not found"})"},
      {{{"card", card}}, 404, R"({"error": "recipe not found"})"},
      {{{"card", card}, {"id", 7}}, 404, R"({"error": "recipe not found"})"},
      {{{"card", card}, {"id", compressing}},
       400,
       R"({"error": "maxcso not installed. Run: brew install maxcso"})"},
  };
  // Narrowed only after the saves, so the tool check is the sole thing that fails for the
  // compressing recipe.
  test::ScopedEnv no_tools("PATH", (work_ / "bin").string());
  for (const auto& c : cases) {
    auto r = server_.post("/api/recipes/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // No refusal, including the tool one, creates anything on the card.
  EXPECT_TRUE(fs::is_empty(card_));
}

TEST_F(RecipeBuild, NoGamesAndNoFirmwareStillLaysOutTheCard) {
  // The games were removed from the computer after the recipe was saved.
  const std::string id = save({{"game_paths", {(work_ / "gone.iso").string(), "/no/such.iso"}}});
  // Both paths are missing, and the missing-games warning uses only their file names.
  json::value job = run(id);
  EXPECT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(job.at("kind"), "recipe");
  // What was left out is told in the result, the games by their file names.
  EXPECT_EQ(job.at("result"), json::parse(R"({"games": 0, "cfw_files": 0, "outcomes": [],
      "warnings": ["2 games missing: gone.iso, such.iso"]})"));
  // Nothing to transfer leaves all byte and file counters at zero, yet the job still reaches
  // "Done".
  EXPECT_EQ(job.at("grand_total"), 0);
  EXPECT_EQ(job.at("overall_done"), 0);
  EXPECT_EQ(job.at("files_total"), 0);
  EXPECT_EQ(job.at("phase"), "Done");
  EXPECT_EQ(log_of(job), json::array({"PSP folder layout ready"}));
  // The four layout folders are created even when nothing goes into them.
  for (const char* dir : {"ISO", "PSP/GAME", "PSP/THEME", "SEPLUGINS"}) {
    EXPECT_TRUE(fs::is_directory(card_ / dir)) << dir;
  }
}

// A recipe's cfw_dir wins. An empty one falls back to the cfw_dir setting. A recipe folder that is
// missing, is a file, or holds only empty folders gives a warning instead of falling back.
TEST_F(RecipeBuild, FirmwareComesFromTheRecipeElseTheSetting) {
  test::write_file(work_ / "fw-recipe/SEPLUGINS/game.txt", "from recipe");
  test::write_file(work_ / "fw-setting/SEPLUGINS/game.txt", "from setting");
  fs::create_directories(work_ / "fw-empty/PSP/GAME/empty");
  const std::string recipe_fw = (work_ / "fw-recipe").string();
  const std::string setting_fw = (work_ / "fw-setting").string();
  test::write_file(work_ / "fw-file", "not a folder");
  const std::string missing = (work_ / "missing").string();
  struct Case {
    const char* recipe_cfw;
    std::string setting_cfw;
    const char* expected;  // the card's SEPLUGINS/game.txt, or nullptr
    std::string warning;   // what the result says was left out, or ""
  } cases[] = {
      {"fw-recipe", setting_fw, "from recipe", ""},
      {"", setting_fw, "from setting", ""},
      // a recipe's folder does not fall back
      {"missing", setting_fw, nullptr, "CFW folder not found: " + missing},
      {"", missing, nullptr, "CFW folder not found: " + missing},
      {"fw-file", setting_fw, nullptr, "CFW folder not found: " + (work_ / "fw-file").string()},
      {"", "", nullptr, ""},  // no firmware asked for
      // only empty folders: nothing to provision
      {"fw-empty", setting_fw, nullptr,
       "CFW folder holds no files: " + (work_ / "fw-empty").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recipe_cfw) + " / " + c.setting_cfw);
    // Each case starts from an empty card so an earlier case's copy cannot satisfy a later one.
    fs::remove_all(card_);
    fs::create_directories(card_);
    set_config({{"cfw_dir", c.setting_cfw}});
    // An empty recipe_cfw means the saved recipe carries an empty cfw_dir; otherwise the name is
    // resolved under work_.
    std::string cfw = *c.recipe_cfw ? (work_ / c.recipe_cfw).string() : "";
    json::value job = run(save({{"cfw_dir", cfw}}));
    ASSERT_EQ(job.at("status"), "done") << job;
    const int files = c.expected ? 1 : 0;
    EXPECT_EQ(job.at("result").at("cfw_files"), files);
    EXPECT_EQ(job.at("files_done"), files);
    // grand_total counts firmware bytes: "from recipe" is 11, "from setting" is 12, and 0 when
    // nothing is copied.
    EXPECT_EQ(job.at("grand_total"), c.expected ? std::strlen(c.expected) : 0);
    EXPECT_EQ(job.at("current_name"), "");
    EXPECT_EQ(job.at("result").at("warnings"),
              c.warning.empty() ? json::array{} : json::array{json::value(c.warning)});
    if (c.expected) {
      EXPECT_EQ(test::read_file(card_ / "SEPLUGINS/game.txt"), c.expected);
      EXPECT_EQ(log_of(job), json::array({"PSP folder layout ready", "provisioned 1 CFW files"}));
      EXPECT_EQ(job.at("current_pct"), 100.0);
    } else {
      EXPECT_FALSE(fs::exists(card_ / "SEPLUGINS/game.txt"));
      // The fw-empty tree has only directories, so nothing of it reaches the card.
      EXPECT_FALSE(fs::exists(card_ / "PSP/GAME/empty"));
      EXPECT_EQ(log_of(job), json::array({"PSP folder layout ready"}));
    }
  }
}

// A firmware folder laid out like a card may hold saves of its own: the build copies the rest
// and never writes into the card's PSP/SAVEDATA.
TEST_F(RecipeBuild, FirmwareNeverWritesTheCardsSaves) {
  test::write_file(work_ / "fw/SEPLUGINS/game.txt", "plugins");
  // Saves in both upper- and lower-case folder names are left out of the firmware copy.
  test::write_file(work_ / "fw/PSP/SAVEDATA/ULUS10041DATA00/DATA.BIN", "firmware's progress");
  test::write_file(work_ / "fw/psp/savedata/NEWSAVE/DATA.BIN", "lower case");
  test::write_file(card_ / "PSP/SAVEDATA/ULUS10041DATA00/DATA.BIN", "my progress");
  const auto saves_before = test::tree_snapshot(card_ / "PSP/SAVEDATA");

  json::value job = run(save({{"cfw_dir", (work_ / "fw").string()}}));
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(job.at("result").at("cfw_files"), 1);
  // 7 is the length of "plugins" alone, so the skipped save files add nothing to the byte total.
  EXPECT_EQ(job.at("grand_total"), 7);
  EXPECT_EQ(test::read_file(card_ / "SEPLUGINS/game.txt"), "plugins");
  EXPECT_EQ(test::tree_snapshot(card_ / "PSP/SAVEDATA"), saves_before);
  // The lower-case psp/savedata tree is not recreated on the card under any spelling.
  EXPECT_FALSE(fs::exists(card_ / "psp"));
}

// Firmware is three files of 100, 10 and 0 bytes (110 in all); emptydir holds no file and is
// ignored. Three games of 1000, 200 and 3000 bytes are found and one is missing. Files and bytes
// from both phases are summed into one set of counters.
TEST_F(RecipeBuild, PhasesAndCombinedCountersAcrossFirmwareAndCompressedGames) {
  write_fake_maxcso(work_ / "bin");
  test::write_file(work_ / "fw/PSP/GAME/menu/EBOOT.PBP", std::string(100, 'e'));
  test::write_file(work_ / "fw/SEPLUGINS/.hidden", std::string(10, 'h'));
  test::write_file(work_ / "fw/seplugins/empty.txt", "");
  fs::create_directories(work_ / "fw/emptydir/sub");
  set_config({{"cfw_dir", (work_ / "fw").string()}});
  const fs::path first = game("first.iso", 1000);
  const fs::path upper = game("Upper.ISO", 200);
  const fs::path packed = game("packed.cso", 3000);
  // A game already on the card is written again.
  test::write_file(card_ / "ISO/packed.cso", "stale");
  const std::string id = save(
      {{"game_paths",
        {first.string(), (work_ / "games/gone.iso").string(), upper.string(), packed.string()}},
       {"compress", true}});

  // With hold present, the fake pauses on the first compressed game after writing its output.
  test::write_file(work_ / "bin/hold", "");
  const std::string job_id = start(id);
  wait_for_file(work_ / "bin/started");
  json::value mid =
      poll_until(job_id, [](const json::value& v) { return v.at("current_pct") == 50.0; });
  EXPECT_EQ(mid.at("status"), "running") << mid;
  EXPECT_EQ(mid.at("phase"), "Transferring games");
  EXPECT_EQ(mid.at("grand_total"), 110 + 1000 + 200 + 3000);
  // Three firmware files plus three games that exist; the missing one is not counted.
  EXPECT_EQ(mid.at("files_total"), 3 + 3);
  EXPECT_EQ(mid.at("files_done"), 3);
  EXPECT_EQ(mid.at("current_name"), "first.iso");
  EXPECT_EQ(mid.at("current_pct"), 50.0);
  // overall_done = 110 firmware bytes already done + 50 % of first.iso's 1000 = 610.
  EXPECT_EQ(mid.at("overall_done"), 110 + 500.0);
  EXPECT_EQ(log_of(mid), json::array({"PSP folder layout ready", "provisioned 3 CFW files"}));
  fs::remove(work_ / "bin/hold");

  json::value job = server_.wait_job(job_id);
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(job.at("phase"), "Done");
  // Upper.ISO is compressed too, so the extension is matched regardless of case. A .cso source is
  // copied and verified, while compressed outputs report verified false.
  EXPECT_EQ(job.at("result"), json::parse(R"({"games": 3, "cfw_files": 3, "outcomes": [
      {"name": "first.cso", "outcome": "compressed", "verified": false},
      {"name": "Upper.cso", "outcome": "compressed", "verified": false},
      {"name": "packed.cso", "outcome": "copied", "verified": true}],
      "warnings": ["1 game missing: gone.iso"]})"));
  EXPECT_EQ(job.at("files_done"), 6);
  // 4310 = 110 + 1000 + 200 + 3000. The totals count source sizes, not the smaller "CSO of"
  // outputs.
  EXPECT_EQ(job.at("overall_done"), 4310);
  EXPECT_EQ(job.at("current_name"), "");
  EXPECT_EQ(job.at("current_pct"), 100.0);
  EXPECT_EQ(log_of(job), json::array({"PSP folder layout ready", "provisioned 3 CFW files",
                                      "CSO first.cso", "CSO Upper.cso", "copied packed.cso"}));
  EXPECT_EQ(test::read_file(card_ / "ISO/first.cso"), "CSO of " + std::string(1000, 'f'));
  EXPECT_EQ(test::read_file(card_ / "ISO/Upper.cso"), "CSO of " + std::string(200, 'U'));
  EXPECT_EQ(test::read_file(card_ / "ISO/packed.cso"), std::string(3000, 'p'));
  // Compressing writes only the .cso; the .iso is never placed on the card.
  EXPECT_FALSE(fs::exists(card_ / "ISO/first.iso"));
  EXPECT_EQ(test::read_file(card_ / "PSP/GAME/menu/EBOOT.PBP"), std::string(100, 'e'));
  EXPECT_TRUE(fs::exists(card_ / "SEPLUGINS/.hidden"));
  EXPECT_FALSE(fs::exists(card_ / "emptydir"));
}

// Even with the fake tool on PATH, a recipe without "compress" copies the ISO unchanged.
TEST_F(RecipeBuild, WithoutTheToolCompressingRecipesCopyAndTheSettingDoesNotCompress) {
  // The setting compress_to_cso does not count; a recipe without compression copies.
  set_config({{"compress_to_cso", true}});
  write_fake_maxcso(work_ / "bin");
  const fs::path iso = game("plain.iso", 64);
  json::value job = run(save({{"game_paths", {iso.string()}}}));
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(log_of(job).back(), "copied plain.iso");
  EXPECT_EQ(test::read_file(card_ / "ISO/plain.iso"), std::string(64, 'p'));
  EXPECT_FALSE(fs::exists(card_ / "ISO/plain.cso"));
}

TEST_F(RecipeBuild, BuiltInCompressorNeedsNoToolToCompress) {
  set_config({{"compressor", "built-in"}});
  // PATH points at a folder with no tools at all, so any attempt to run an outside compressor
  // would fail.
  test::ScopedEnv no_tools("PATH", (work_ / "bin").string());  // an empty folder
  // 8192 'g' bytes then 4096 zero bytes, 12288 bytes in all, which is six 2048-byte blocks.
  const std::string image = std::string(8192, 'g') + std::string(4096, '\0');
  const fs::path iso = test::write_file(work_ / "games" / "game.iso", image);
  json::value job = run(save({{"game_paths", {iso.string()}}, {"compress", true}}));
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(log_of(job), json::array({"PSP folder layout ready", "CSO game.cso"}));
  psp::CsoReader reader(card_ / "ISO/game.cso");
  EXPECT_EQ(reader.block(), 2048u);
  // The whole image round-trips through the card's CSO, zero-filled tail included.
  EXPECT_EQ(reader.read(), image);
  EXPECT_FALSE(fs::exists(card_ / "ISO/game.iso"));
}

TEST_F(RecipeBuild, ToolRemovedAfterTheDecisionFailsTheNextIso) {
  // Provides the brew install hint in the error text.
  test::MacHostInUse mac;
  const fs::path tool = write_fake_maxcso(work_ / "bin");
  const fs::path a = game("a.iso", 10);
  const fs::path b = game("b.iso", 10);
  test::write_file(work_ / "bin/hold", "");
  const std::string job_id =
      start(save({{"game_paths", {a.string(), b.string()}}, {"compress", true}}));
  wait_for_file(work_ / "bin/started");
  // The fake already running for a.iso keeps going after its file is removed, so only b.iso meets
  // the missing tool.
  fs::remove(tool);
  fs::remove(work_ / "bin/hold");
  json::value job = server_.wait_job(job_id);
  EXPECT_EQ(job.at("status"), "error");
  EXPECT_EQ(job.at("error"), "maxcso is not installed. Install it with: brew install maxcso");
  // Only a.iso counts as done, and b.iso leaves nothing on the card.
  EXPECT_EQ(job.at("files_done"), 1);
  EXPECT_EQ(log_of(job),
            json::array({"PSP folder layout ready", "CSO a.cso",
                         "ERROR: maxcso is not installed. Install it with: brew install maxcso"}));
  EXPECT_TRUE(fs::exists(card_ / "ISO/a.cso"));
  EXPECT_FALSE(fs::exists(card_ / "ISO/b.iso"));
}

TEST_F(RecipeBuild, VerifySettingChangedWhileRunningAppliesToLaterGames) {
  // A source that reads differently every time (the process's read counters grow with each
  // read): its copy never verifies, so a verification shows as a failure and its absence as
  // a copy in place.
  const fs::path changing = "/proc/self/io";
  // Systems without procfs cannot give a changing source, so the test is skipped.
  if (!fs::exists(changing)) GTEST_SKIP() << "needs " << changing;
  fs::create_directories(work_ / "games");
  // Both ends of the list read the same changing file through symlinks, so only the verify setting
  // distinguishes their outcomes.
  fs::create_symlink(changing, work_ / "games/early.bin");
  fs::create_symlink(changing, work_ / "games/late.bin");
  write_fake_maxcso(work_ / "bin");
  const fs::path middle = game("middle.iso", 10);
  set_config({{"verify_after_copy", false}});

  test::write_file(work_ / "bin/hold", "");
  const std::string job_id = start(save({{"game_paths",
                                          {(work_ / "games/early.bin").string(), middle.string(),
                                           (work_ / "games/late.bin").string()}},
                                         {"compress", true}}));
  wait_for_file(work_ / "bin/started");
  // Changed while the fake holds middle.iso. early.bin has already been copied unverified, and
  // late.bin is copied after the change.
  set_config({{"verify_after_copy", true}});
  fs::remove(work_ / "bin/hold");

  json::value job = server_.wait_job(job_id);
  EXPECT_EQ(job.at("status"), "error") << job;
  // The .bin sources are copied rather than compressed, as the log shows, so the verify setting
  // applies to them.
  EXPECT_EQ(job.at("error"), "Verification failed for late.bin");
  EXPECT_EQ(job.at("files_done"), 2);
  EXPECT_EQ(log_of(job),
            json::array({"PSP folder layout ready", "copied early.bin", "CSO middle.cso",
                         "ERROR: Verification failed for late.bin"}));
  // The unverified copy holds procfs text, which begins with the "rchar:" field.
  EXPECT_EQ(test::read_file(card_ / "ISO/early.bin").rfind("rchar:", 0), 0u);
  EXPECT_FALSE(fs::exists(card_ / "ISO/late.bin"));
  // A failed verification leaves neither the copy nor its ".tstmp" temporary file on the card.
  EXPECT_FALSE(fs::exists(card_ / "ISO/late.bin.tstmp"));
}

TEST_F(RecipeBuild, MissingCardFailsInTheFirstPhaseWritingNothing) {
  const fs::path g = game("g.iso", 500);
  test::write_file(work_ / "fw/SEPLUGINS/x.prx", "xx");
  const std::string id = save({{"game_paths", {g.string()}}, {"cfw_dir", (work_ / "fw").string()}});
  // Both the card folder and its parent are missing.
  const std::string missing = (work_ / "no-card" / "CARD").string();
  json::value job = server_.run_job("/api/recipes/run", {{"card", missing}, {"id", id}});
  EXPECT_EQ(job.at("status"), "error");
  EXPECT_EQ(job.at("error"), json::value("Card path not found: " + missing));
  EXPECT_EQ(job.at("phase"), "Creating PSP folders");
  // Totals are computed before the first phase fails: 500 game bytes + 2 firmware bytes, and one
  // game + one firmware file.
  EXPECT_EQ(job.at("grand_total"), 502);
  EXPECT_EQ(job.at("files_total"), 2);
  EXPECT_EQ(job.at("files_done"), 0);
  EXPECT_EQ(job.at("result"), nullptr);
  EXPECT_EQ(log_of(job), json::array({"ERROR: Card path not found: " + missing}));
  // The failed first phase does not create the missing card's parent folder either.
  EXPECT_FALSE(fs::exists(work_ / "no-card"));
}

}  // namespace
}  // namespace tess
