// POST /api/transfer and its job over a real socket: the route's checks, copies, compression
// through a stand-in maxcso and through the real one, the skip rules and the job's numbers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "psp/cso_read.hpp"
#include "psp/lz4_block.hpp"
#include "support/cso_tool.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::ScopedEnv;
using test::TempDir;
using test::TestServer;

// A stand-in for maxcso: it appends its arguments to "calls" beside itself, prints one line
// rewritten by carriage returns, and writes as many bytes to its output as the file
// "<iso>.csosize" names (nothing without that file). With "<iso>.fail" it exits 1; with
// "<iso>.vanish" it deletes itself first, as if the user had uninstalled it.
constexpr char FAKE_MAXCSO[] = R"sh(
dir=$(dirname "$0")
echo "$@" >> "$dir/calls"
[ -e "$1.vanish" ] && rm -f "$0"
printf '10%%\r55.5%%\r'
[ -e "$1.csosize" ] && head -c "$(cat "$1.csosize")" /dev/zero > "$3"
[ -e "$1.fail" ] && exit 1
exit 0
)sh";

std::vector<std::string> log_of(const json::value& job) {
  std::vector<std::string> out;
  for (const auto& line : job.at("log").as_array()) out.emplace_back(line.as_string());
  return out;
}

// The end state of a transfer that succeeded: every counter adds up.
void expect_finished(const json::value& job, std::uint64_t files, std::uint64_t bytes) {
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "done") << json::serialize(job);
  EXPECT_EQ(job.at("kind"), "transfer");
  EXPECT_EQ(job.at("error"), nullptr);
  EXPECT_EQ(job.at("files_total").to_number<std::uint64_t>(), files);
  EXPECT_EQ(job.at("files_done").to_number<std::uint64_t>(), files);
  EXPECT_EQ(job.at("grand_total").to_number<std::uint64_t>(), bytes);
  EXPECT_EQ(job.at("overall_done"), job.at("grand_total"));
  EXPECT_EQ(job.at("current_name"), "");
  EXPECT_EQ(job.at("current_pct").to_number<double>(), 100.0);
  EXPECT_EQ(job.at("phase"), "");
  const json::object& result = job.at("result").as_object();
  EXPECT_EQ(result.at("files").to_number<std::uint64_t>(), files);
  // One outcome per game, in the order of the log lines, telling what each line tells.
  const json::array& outcomes = result.at("outcomes").as_array();
  const std::vector<std::string> lines = log_of(job);
  ASSERT_EQ(outcomes.size(), files);
  ASSERT_EQ(lines.size(), files);
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name(outcomes[i].at("name").as_string());
    const json::value& outcome = outcomes[i].at("outcome");
    if (lines[i] == "skip (exists): " + name) {
      EXPECT_EQ(outcome, "skipped") << lines[i];
    } else if (lines[i] == "copied " + name) {
      EXPECT_EQ(outcome, "copied") << lines[i];
    } else {
      EXPECT_TRUE(lines[i].starts_with("CSO " + name + "  (-") ||
                  lines[i].starts_with("ZSO " + name + "  (-"))
          << lines[i];
      EXPECT_EQ(outcome, "compressed") << lines[i];
    }
    if (outcome != "copied") {
      EXPECT_EQ(outcomes[i].at("verified"), false) << lines[i];
    }
  }
}

// Whether each game's copy was read back, from the result.
std::vector<bool> verified_of(const json::value& job) {
  std::vector<bool> out;
  for (const auto& o : job.at("result").at("outcomes").as_array()) {
    out.push_back(o.at("verified").as_bool());
  }
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  // These tests drive the outside tool: chosen in the settings, it behaves as it always has.
  TransferTest() { server_.post("/api/config", json::object{{"compressor", "maxcso"}}); }

  // The stand-in maxcso is on PATH unless a test removes it.
  void install_fake() { test::write_script(tools_ / "maxcso", FAKE_MAXCSO); }

  fs::path game(const std::string& name, std::size_t size, char fill = 'g') {
    return test::write_file(games_ / name, std::string(size, fill));
  }

  std::vector<std::string> maxcso_calls() const {
    std::vector<std::string> out;
    if (!fs::exists(tools_ / "calls")) return out;
    std::string text = test::read_file(tools_ / "calls");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  json::value transfer(json::object body) {
    body["card"] = card_.string();
    return server_.run_job("/api/transfer", body);
  }

  json::array paths(std::initializer_list<fs::path> list) {
    json::array a;
    for (const auto& p : list) a.emplace_back(p.string());
    return a;
  }

  TempDir dir_;
  fs::path tools_ = dir_ / "tools";
  fs::path games_ = dir_ / "games";
  fs::path card_ = dir_ / "Volumes" / "CARD";
  fs::path iso_dir_ = card_ / "ISO";
  ScopedEnv path_{"PATH", tools_.string() + ":" + std::getenv("PATH")};
  TestServer server_;
};

TEST_F(TransferTest, RouteChecksInOrder) {
  test::MacHostInUse mac;          // whose install hint the refusal names
  fs::create_directories(tools_);  // no maxcso anywhere on PATH
  ASSERT_EQ(server_.post("/api/config", json::object{{"compress_to_cso", false}}).status, 200u);
  const json::array one = paths({games_ / "a.iso"});
  struct Case {
    json::object body;
    std::string error;  // empty: the job starts
  };
  const std::vector<Case> cases = {
      {{}, "no card selected"},
      {{{"card", nullptr}, {"paths", one}}, "no card selected"},
      {{{"card", ""}, {"paths", one}}, "no card selected"},
      {{{"card", false}, {"compress", true}}, "no card selected"},
      {{{"card", "/c"}}, "no games selected"},
      {{{"card", "/c"}, {"paths", json::array()}}, "no games selected"},
      {{{"card", "/c"}, {"paths", ""}, {"compress", true}}, "no games selected"},
      {{{"card", "/c"}, {"paths", one}, {"compress", true}},
       "maxcso not installed. Run: brew install maxcso"},
      {{{"card", "/c"}, {"paths", one}, {"compress", "no"}},
       "maxcso not installed. Run: brew install maxcso"},
      {{{"card", "/c"}, {"paths", one}, {"compress", 0}}, ""},
      {{{"card", "/c"}, {"paths", one}, {"compress", nullptr}}, ""},
      {{{"card", "/c"}, {"paths", one}}, ""},
      {{{"card", 7}, {"paths", one}}, "card must be a path"},
      {{{"card", "/c"}, {"paths", "a.iso"}}, "paths must be a list of paths"},
      {{{"card", "/c"}, {"paths", json::array{"a.iso", 3}}}, "paths must be a list of paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.body));
    test::HttpResponse res = server_.post("/api/transfer", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(res.status, 200u);
      EXPECT_TRUE(res.json().as_object().contains("job_id")) << res.body;
    } else {
      EXPECT_EQ(res.status, 400u);
      EXPECT_EQ(res.json(), (json::object{{"error", c.error}}));
    }
  }

  // Without the key the setting decides; a key that is present decides even when null.
  ASSERT_EQ(server_.post("/api/config", json::object{{"compress_to_cso", true}}).status, 200u);
  json::object body{{"card", "/c"}, {"paths", one}};
  EXPECT_EQ(server_.post("/api/transfer", body).status, 400u);
  body["compress"] = nullptr;
  EXPECT_EQ(server_.post("/api/transfer", body).status, 200u);
}

TEST_F(TransferTest, CopiesWithAndWithoutVerification) {
  const fs::path a = game("a.iso", 5 * 1024 * 1024 + 3, 'a');  // two chunks
  const fs::path b = game("b.cso", 0);
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    fs::remove_all(card_);
    json::value job = transfer({{"paths", paths({a, b})}, {"verify", verify}});
    expect_finished(job, 2, 5 * 1024 * 1024 + 3);
    EXPECT_EQ(log_of(job), (std::vector<std::string>{"copied a.iso", "copied b.cso"}));
    EXPECT_EQ(verified_of(job), (std::vector<bool>{verify, verify}));
    EXPECT_EQ(test::read_file(iso_dir_ / "a.iso"), test::read_file(a));
    EXPECT_EQ(fs::file_size(iso_dir_ / "b.cso"), 0u);
    EXPECT_FALSE(fs::exists(iso_dir_ / "a.iso.tstmp"));
  }
}

// A source that gives other bytes each time it is opened shows whether the copy is read
// back: a named pipe, fed "first" for the copy and "second" for the verification read.
TEST_F(TransferTest, VerificationReadsTheSourceAgain) {
  const fs::path fifo = games_ / "Stream.iso";
  fs::create_directories(games_);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    std::atomic<bool> stop = false;
    std::thread feeder([&] {
      // A non-blocking open for writing succeeds only while a reader has the pipe open, so
      // the feeder never hangs on a pipe that nobody opens again.
      auto feed = [&](std::string_view text) {
        int fd;
        while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && !stop) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd < 0) return false;
        ::fcntl(fd, F_SETFL, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        return true;
      };
      if (!feed("first")) return;
      // Wait until the copy has let go of the pipe before feeding a second reader. A second
      // reader that this probing meets instead just reads nothing, which differs as well.
      for (int fd; (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0 && !stop;) {
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      feed("second");
    });
    json::value job =
        transfer({{"paths", paths({fifo})}, {"verify", verify}, {"skip_existing", false}});
    stop = true;
    feeder.join();
    if (verify) {
      EXPECT_EQ(job.at("status"), "error");
      EXPECT_EQ(job.at("error"), "Verification failed for Stream.iso");
      EXPECT_EQ(job.at("files_done"), 0);
    } else {
      expect_finished(job, 1, 0);
      EXPECT_EQ(log_of(job), (std::vector<std::string>{"copied Stream.iso"}));
      EXPECT_EQ(test::read_file(iso_dir_ / "Stream.iso"), "first");
    }
    EXPECT_FALSE(fs::exists(iso_dir_ / "Stream.iso.tstmp"));
  }
}

TEST_F(TransferTest, ConfigReportsTheTool) {
  fs::create_directories(tools_);
  EXPECT_EQ(server_.get("/api/config").json().at("maxcso"), false);
  install_fake();
  EXPECT_EQ(server_.get("/api/config").json().at("maxcso"), true);
}

TEST_F(TransferTest, CompressesIsoImagesOnly) {
  install_fake();
  // 60 % of the size saves 40 %; 3/8 saves exactly 62.5 %, which rounds to the even 62;
  // a CSO larger than its ISO gives a negative saving after the fixed minus sign.
  const fs::path sixty = game("Sixty.iso", 10000);
  test::write_file(games_ / "Sixty.iso.csosize", "6000");
  const fs::path half = game("Half.ISO", 8);
  test::write_file(games_ / "Half.ISO.csosize", "3");
  const fs::path larger = game("Larger.iso", 1000);
  test::write_file(games_ / "Larger.iso.csosize", "1200");
  const fs::path cso = game("Packed.cso", 70);
  const fs::path zso = game("Packed.zso", 80);
  const fs::path empty = game("Empty.iso", 0);
  test::write_file(games_ / "Empty.iso.csosize", "24");

  json::value job = transfer({{"paths", paths({sixty, half, larger, cso, zso, empty})},
                              {"compress", true},
                              {"skip_existing", true}});
  expect_finished(job, 6, 10000 + 8 + 1000 + 70 + 80);
  EXPECT_EQ(log_of(job), (std::vector<std::string>{
                             "CSO Sixty.cso  (-40% space)",
                             "CSO Half.cso  (-62% space)",
                             "CSO Larger.cso  (--20% space)",
                             "copied Packed.cso",
                             "copied Packed.zso",
                             "CSO Empty.cso  (-0% space)",
                         }));
  EXPECT_EQ(fs::file_size(iso_dir_ / "Sixty.cso"), 6000u);
  EXPECT_EQ(fs::file_size(iso_dir_ / "Half.cso"), 3u);  // the name keeps its case
  EXPECT_EQ(test::read_file(iso_dir_ / "Packed.zso"), test::read_file(zso));
  EXPECT_FALSE(fs::exists(iso_dir_ / "Sixty.iso"));
  const std::string tmp = (iso_dir_ / "Sixty.cso.tstmp").string();
  ASSERT_EQ(maxcso_calls().size(), 4u);
  EXPECT_EQ(maxcso_calls()[0], sixty.string() + " -o " + tmp);
}

TEST_F(TransferTest, CompressionFailureEndsTheJob) {
  install_fake();
  const fs::path good = game("Good.iso", 100);
  test::write_file(games_ / "Good.iso.csosize", "50");
  const fs::path bad = game("Bad.iso", 300);
  test::write_file(games_ / "Bad.iso.csosize", "20");
  test::write_file(games_ / "Bad.iso.fail", "");
  const fs::path never = game("Never.iso", 10);

  json::value job = transfer({{"paths", paths({good, bad, never})}, {"compress", true}});
  EXPECT_EQ(job.at("status"), "error");
  EXPECT_EQ(job.at("error"), "maxcso failed on Bad.iso (exit 1)");
  EXPECT_EQ(log_of(job), (std::vector<std::string>{"CSO Good.cso  (-50% space)",
                                                   "ERROR: maxcso failed on Bad.iso (exit 1)"}));
  EXPECT_EQ(job.at("files_done"), 1);
  EXPECT_EQ(job.at("current_name"), "Bad.iso");
  // The tool's own progress for the failed game: 55.5 % of its 300 bytes beyond the first.
  EXPECT_EQ(job.at("current_pct").to_number<double>(), 55.5);
  EXPECT_DOUBLE_EQ(job.at("overall_done").to_number<double>(), 100 + 300 * 0.555);
  EXPECT_EQ(job.at("result"), nullptr);
  // What the tool wrote for the failed game never appears under the CSO's name, so a later
  // run with skip_existing does not take it for the game.
  EXPECT_FALSE(fs::exists(iso_dir_ / "Bad.cso"));
  EXPECT_FALSE(fs::exists(iso_dir_ / "Bad.cso.tstmp"));
  EXPECT_FALSE(fs::exists(iso_dir_ / "Never.cso"));

  fs::remove(games_ / "Bad.iso.fail");
  job = transfer({{"paths", paths({bad})}, {"compress", true}, {"skip_existing", true}});
  expect_finished(job, 1, 300);
  EXPECT_EQ(log_of(job), (std::vector<std::string>{"CSO Bad.cso  (-93% space)"}));
}

TEST_F(TransferTest, SkipRules) {
  install_fake();
  const fs::path iso = game("Game.iso", 4000);
  test::write_file(games_ / "Game.iso.csosize", "1000");
  const fs::path same = game("Same.cso", 500, 'n');
  const fs::path other = game("Other.cso", 600, 'n');
  // Already on the card: a CSO of any size (even an empty one), a copy of equal size with
  // other content, and one of another size.
  test::write_file(iso_dir_ / "Game.cso", "");
  test::write_file(iso_dir_ / "Same.cso", std::string(500, 'o'));
  test::write_file(iso_dir_ / "Other.cso", std::string(10, 'o'));

  json::value job =
      transfer({{"paths", paths({iso, same, other})}, {"compress", true}, {"skip_existing", true}});
  expect_finished(job, 3, 4000 + 500 + 600);
  EXPECT_EQ(log_of(job), (std::vector<std::string>{"skip (exists): Game.cso",
                                                   "skip (exists): Same.cso", "copied Other.cso"}));
  EXPECT_TRUE(maxcso_calls().empty());
  EXPECT_EQ(fs::file_size(iso_dir_ / "Game.cso"), 0u);
  EXPECT_EQ(test::read_file(iso_dir_ / "Same.cso"), std::string(500, 'o'));
  EXPECT_EQ(test::read_file(iso_dir_ / "Other.cso"), test::read_file(other));

  // With skip_existing off everything is written again.
  job = transfer(
      {{"paths", paths({iso, same, other})}, {"compress", true}, {"skip_existing", false}});
  expect_finished(job, 3, 4000 + 500 + 600);
  EXPECT_EQ(log_of(job), (std::vector<std::string>{"CSO Game.cso  (-75% space)", "copied Same.cso",
                                                   "copied Other.cso"}));
  EXPECT_EQ(fs::file_size(iso_dir_ / "Game.cso"), 1000u);
  EXPECT_EQ(test::read_file(iso_dir_ / "Same.cso"), test::read_file(same));
}

TEST_F(TransferTest, GameListedTwice) {
  install_fake();
  const fs::path iso = game("Twice.iso", 2048);
  test::write_file(games_ / "Twice.iso.csosize", "1024");
  struct Case {
    bool compress, skip;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {false, true, {"copied Twice.iso", "skip (exists): Twice.iso"}},
      {false, false, {"copied Twice.iso", "copied Twice.iso"}},
      {true, true, {"CSO Twice.cso  (-50% space)", "skip (exists): Twice.cso"}},
      {true, false, {"CSO Twice.cso  (-50% space)", "CSO Twice.cso  (-50% space)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "compress " << c.compress << " skip " << c.skip);
    fs::remove_all(card_);
    json::value job = transfer(
        {{"paths", paths({iso, iso})}, {"compress", c.compress}, {"skip_existing", c.skip}});
    expect_finished(job, 2, 4096);
    EXPECT_EQ(log_of(job), c.log);
  }
}

TEST_F(TransferTest, ToolRemovedWhileTheJobRunsMeansCopies) {
  install_fake();
  const fs::path first = game("First.iso", 100);
  test::write_file(games_ / "First.iso.csosize", "50");
  test::write_file(games_ / "First.iso.vanish", "");
  const fs::path second = game("Second.iso", 200);
  test::write_file(games_ / "Second.iso.csosize", "50");

  json::value job = transfer({{"paths", paths({first, second})}, {"compress", true}});
  expect_finished(job, 2, 300);
  EXPECT_EQ(log_of(job),
            (std::vector<std::string>{"CSO First.cso  (-50% space)", "copied Second.iso"}));
  EXPECT_EQ(test::read_file(iso_dir_ / "Second.iso"), test::read_file(second));
  EXPECT_FALSE(fs::exists(iso_dir_ / "Second.cso"));
}

TEST_F(TransferTest, MissingGameFailsBeforeAnythingIsWritten) {
  const fs::path present = game("Present.iso", 10);
  const fs::path missing = games_ / "Missing.iso";
  json::value job = transfer({{"paths", paths({present, missing})}});
  EXPECT_EQ(job.at("status"), "error");
  const std::string error(job.at("error").as_string());
  EXPECT_NE(error.find(missing.string()), std::string::npos) << error;
  EXPECT_EQ(log_of(job), (std::vector<std::string>{"ERROR: " + error}));
  EXPECT_EQ(job.at("files_total"), 0);
  EXPECT_EQ(job.at("grand_total"), 0);
  EXPECT_FALSE(fs::exists(card_));
}

TEST_F(TransferTest, AllSkipped) {
  const fs::path a = game("a.iso", 30);
  const fs::path b = game("b.iso", 40);
  test::write_file(iso_dir_ / "a.iso", std::string(30, 'x'));
  test::write_file(iso_dir_ / "b.iso", std::string(40, 'x'));
  ASSERT_EQ(server_.post("/api/config", json::object{{"skip_existing", true}}).status, 200u);

  json::value job = transfer({{"paths", paths({a, b})}});  // skip_existing from the settings
  expect_finished(job, 2, 70);
  EXPECT_EQ(log_of(job),
            (std::vector<std::string>{"skip (exists): a.iso", "skip (exists): b.iso"}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(iso_dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.iso", "b.iso"}));
  EXPECT_EQ(test::read_file(iso_dir_ / "a.iso"), std::string(30, 'x'));
}

// A disc image of `size` bytes (whole 2048-byte sectors) that compresses part way: runs of
// words with incompressible sectors between them, the same for every run.
std::string make_iso(std::size_t size) {
  static const char* const words[] = {"UMD ", "PSP_GAME ", "SECTOR ", "EBOOT.BIN ", "DATA "};
  std::mt19937 rng(20241215);
  std::string out;
  out.reserve(size + 4096);
  while (out.size() < size) {
    if (rng() % 64 == 0) {
      for (int i = 0; i < 2048; ++i) out += static_cast<char>(rng());
    } else {
      out += words[rng() % 5];
    }
  }
  out.resize(size);
  return out;
}

TEST(TransferRealMaxcso, CompressesWithLiveProgress) {
  auto tool_dir = test::installed_maxcso_dir();
  if (!tool_dir) {
    GTEST_SKIP() << "maxcso not installed in the build folder; run tests/tools/install <build>";
  }
  TempDir dir;
  ScopedEnv path("PATH", tool_dir->string() + ":" + std::getenv("PATH"));
  TestServer server;
  server.post("/api/config", json::object{{"compressor", "maxcso"}});
  const std::string image = make_iso(4 * 1024 * 1024);
  const fs::path iso = test::write_file(dir / "games" / "Real Game.iso", image);
  const fs::path card = dir / "CARD";

  test::HttpResponse res =
      server.post("/api/transfer", json::object{{"card", card.string()},
                                                {"paths", json::array{iso.string()}},
                                                {"compress", true},
                                                {"skip_existing", false}});
  ASSERT_EQ(res.status, 200u) << res.body;
  const std::string id(res.json().at("job_id").as_string());

  // Poll as the client does, keeping the progress seen while the job was running.
  std::vector<double> running_pcts;
  json::value job;
  test::HttpClient client = server.client();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (;;) {
    job = client.get("/api/job/" + id).json();
    if (job.at("status") != "running") break;
    running_pcts.push_back(job.at("current_pct").to_number<double>());
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "job still running";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  expect_finished(job, 1, image.size());
  ASSERT_EQ(log_of(job).size(), 1u);
  EXPECT_EQ(log_of(job)[0].rfind("CSO Real Game.cso  (-", 0), 0u) << log_of(job)[0];
  // Through a pipe the tool would print only its closing ratio line, one value at the very
  // end; on a terminal the bar moves through many.
  std::set<double> between;
  for (double p : running_pcts) {
    if (p > 0 && p < 100) between.insert(p);
  }
  EXPECT_GE(between.size(), 3u) << "progress seen in " << running_pcts.size() << " polls";

  const fs::path cso = card / "ISO" / "Real Game.cso";
  ASSERT_TRUE(fs::exists(cso));
  EXPECT_FALSE(fs::exists(card / "ISO" / "Real Game.cso.tstmp"));
  const std::string packed = test::read_file(cso);
  EXPECT_LT(packed.size(), image.size());
  psp::CsoReader reader(cso);
  EXPECT_EQ(reader.total(), image.size());
  EXPECT_TRUE(reader.read() == image) << "the CSO does not hold the ISO";
}

// With the built-in writer, the default, compression needs nothing on PATH; the profile and
// format settings decide the block size and the kind of image that lands on the card.
TEST(TransferBuiltIn, CompressesWithoutAnyToolInEachProfileAndFormat) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  ASSERT_FALSE(platform::find_program("maxcso"));
  TestServer server;
  const std::string image = make_iso(1024 * 1024);
  const fs::path iso = test::write_file(dir / "games" / "Game.iso", image);
  const fs::path card = dir / "CARD";
  struct Case {
    const char* profile;
    const char* format;
    const char* target;
    std::uint32_t block;
    bool zso;
  };
  std::vector<Case> cases = {{"console", "cso", "Game.cso", 2048, false},
                             {"emulator", "cso", "Game.cso", 16384, false}};
  if (psp::lz4::supported()) cases.push_back({"console", "zso", "Game.zso", 2048, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.format);
    server.post("/api/config",
                json::object{{"compress_profile", c.profile}, {"compress_format", c.format}});
    json::value job = server.run_job("/api/transfer", json::object{{"card", card.string()},
                                                                   {"paths", {iso.string()}},
                                                                   {"compress", true},
                                                                   {"skip_existing", false}});
    expect_finished(job, 1, image.size());
    ASSERT_EQ(log_of(job).size(), 1u);
    EXPECT_EQ(log_of(job)[0].rfind((c.zso ? "ZSO " : "CSO ") + std::string(c.target) + "  (-", 0),
              0u)
        << log_of(job)[0];
    EXPECT_EQ(job.at("result").at("outcomes").at(0).at("outcome"), "compressed");
    psp::CsoReader reader(card / "ISO" / c.target);
    EXPECT_EQ(reader.zso(), c.zso);
    EXPECT_EQ(reader.block(), c.block);
    EXPECT_TRUE(reader.read() == image) << "the image does not hold the ISO";
    EXPECT_FALSE(fs::exists(card / "ISO" / (std::string(c.target) + ".tstmp")));
    fs::remove(card / "ISO" / c.target);
  }
}

}  // namespace
}  // namespace tess::server
