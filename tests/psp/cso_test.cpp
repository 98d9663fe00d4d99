#include "psp/cso.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/errors.hpp"
#include "platform/folders.hpp"
#include "platform/linux_host.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/test_server.hpp"

namespace tess::psp::cso {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

TEST(CsoPercent, LeftmostPercentagePerLine) {
  struct Case {
    std::string line;
    std::optional<double> pct;
  };
  const std::vector<Case> cases = {
      {"12.5%", 12.5},
      {"13 %", 13.0},
      {"game.iso:  99%, ratio= 41%, speed=  0.65 MB/s", 99.0},
      {"game.iso: 4194304 -> 1724617 bytes (41%)", 41.0},  // the tool's closing line
      {"1234%", 234.0},                                    // only the last three digits
      {"150%", 150.0},                                     // above 100 passes unchanged
      {"7.%", std::nullopt},                               // a bare decimal point
      {"50\t\t%", 50.0},
      {"50\xc2\xa0%", 50.0},      // NO-BREAK SPACE
      {"50\xe3\x80\x80%", 50.0},  // IDEOGRAPHIC SPACE
      {"50\x1f%", 50.0},          // the unit separator counts as white space
      {"50_%", std::nullopt},
      {"\xff\xfe 3.25%", 3.25},  // ill-formed UTF-8 before the number
      {"no progress here", std::nullopt},
      {"%", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::find_percent(c.line), c.pct) << "line: " << c.line;
  }
}

// A stand-in for maxcso, put first on PATH. It records its arguments, and its behaviour is
// chosen through the environment:
//   FAKE_MODE   terminal: like maxcso 1.13, progress only when standard error is a terminal,
//                         each update opened by ESC[2K ESC[0G, then the closing ratio line;
//               cr:       one line rewritten by carriage returns on standard output;
//   FAKE_WRITE  the number of bytes to write to the output path (unset: nothing written);
//   FAKE_EXIT   the exit status, or "signal" to end by SIGTERM.
constexpr char FAKE_MAXCSO[] = R"sh(
printf '%s\n' "$@" > "$(dirname "$0")/args"
[ "$2" = "-o" ] || exit 9
iso=$(basename "$1")
if [ "$FAKE_MODE" = terminal ]; then
  if [ -t 2 ]; then
    for p in 0 12 50 99; do
      printf '\033[2K\033[0G%s: %3.0f%%, ratio=%3.0f%%, speed=%6.2f MB/s' "$iso" "$p" 41 0.5 >&2
    done
  fi
else
  printf '12.5%%\r13%%\r\n' 
  printf 'done\n'
fi
if [ -n "$FAKE_WRITE" ]; then
  head -c "$FAKE_WRITE" /dev/zero > "$3"
fi
if [ "$FAKE_MODE" = terminal ]; then
  printf '\033[2K\033[0G%s: 4096 -> 1024 bytes (25%%)\n' "$iso" >&2
fi
if [ "$FAKE_EXIT" = signal ]; then kill -TERM $$; fi
exit "${FAKE_EXIT:-0}"
)sh";

class CsoCompress : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_script(tools_ / "maxcso", FAKE_MAXCSO);
    iso_ = test::write_file(dir_ / "in" / "Game.iso", std::string(4096, 'x'));
    cso_ = dir_ / "card" / "ISO" / "Game.cso";
  }

  // Runs compress with the fake in the given mode, collecting the callbacks.
  CompressResult run(const char* mode, std::optional<std::string> write,
                     std::optional<std::string> exit = std::nullopt) {
    ScopedEnv m("FAKE_MODE", mode), w("FAKE_WRITE", write), e("FAKE_EXIT", exit);
    return compress(iso_, cso_, [this](double p) { calls_.push_back(p); });
  }

  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string text = test::read_file(tools_ / "args");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  fs::path tmp_path() const { return fs::path(cso_.string() + ".tstmp"); }

  TempDir dir_;
  fs::path tools_ = dir_ / "tools";
  ScopedEnv path_{"PATH", tools_.string() + ":" + std::getenv("PATH")};
  fs::path iso_, cso_;
  std::vector<double> calls_;
};

TEST_F(CsoCompress, TerminalProgressLikeTheRealTool) {
  CompressResult r = run("terminal", "1024");
  // Every status update is a line of its own; the closing ratio line matches as well, and
  // 100 comes last, after the exit.
  EXPECT_EQ(calls_, (std::vector<double>{0, 12, 50, 99, 25, 100}));
  EXPECT_EQ(args(), (std::vector<std::string>{iso_.string(), "-o", tmp_path().string()}));
  EXPECT_EQ(r.cso, cso_.string());
  EXPECT_EQ(r.in_size, 4096u);
  EXPECT_EQ(r.out_size, 1024u);
  EXPECT_EQ(r.saved, 3072);
  EXPECT_DOUBLE_EQ(r.ratio, 0.25);
  EXPECT_EQ(fs::file_size(cso_), 1024u);
  EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST_F(CsoCompress, CarriageReturnRewrites) {
  CompressResult r = run("cr", "6000");
  EXPECT_EQ(calls_, (std::vector<double>{12.5, 13, 100}));
  // A CSO larger than its ISO.
  EXPECT_EQ(r.out_size, 6000u);
  EXPECT_EQ(r.saved, 4096 - 6000);
  EXPECT_GT(r.ratio, 1.0);
}

TEST_F(CsoCompress, FailuresLeaveNoFileBehind) {
  struct Case {
    const char* exit;
    std::optional<std::string> write;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1", "512", "maxcso failed on Game.iso (exit 1)"},
      {"1", std::nullopt, "maxcso failed on Game.iso (exit 1)"},
      {"signal", "512", "maxcso failed on Game.iso (exit -15)"},
      {"3", "512", "maxcso failed on Game.iso (exit 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    calls_.clear();
    try {
      run("terminal", c.write, c.exit);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(calls_, (std::vector<double>{0, 12, 50, 99, 25}));  // no final 100
    EXPECT_FALSE(fs::exists(tmp_path()));
    EXPECT_FALSE(fs::exists(cso_));
  }
}

TEST_F(CsoCompress, FailureKeepsAnEarlierTarget) {
  test::write_file(cso_, "earlier");
  EXPECT_THROW(run("cr", "512", "1"), Error);
  EXPECT_EQ(test::read_file(cso_), "earlier");
  EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST_F(CsoCompress, SuccessWithoutOutput) {
  // A stale temporary file from an earlier run must not be taken for the tool's output.
  test::write_file(tmp_path(), "stale");
  CompressResult r = run("cr", std::nullopt);
  EXPECT_EQ(calls_, (std::vector<double>{12.5, 13, 100}));
  EXPECT_EQ(r.out_size, 0u);
  EXPECT_EQ(r.saved, 4096);
  EXPECT_EQ(r.ratio, 0.0);
  EXPECT_FALSE(fs::exists(cso_));
  EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST_F(CsoCompress, EmptyIsoGivesRatioZero) {
  test::write_file(iso_, "");
  CompressResult r = run("cr", "100");
  EXPECT_EQ(r.in_size, 0u);
  EXPECT_EQ(r.out_size, 100u);
  EXPECT_EQ(r.saved, -100);
  EXPECT_EQ(r.ratio, 0.0);
}

TEST_F(CsoCompress, CallbackFailureStopsTheTool) {
  ScopedEnv m("FAKE_MODE", "terminal"), w("FAKE_WRITE", "10");
  int calls = 0;
  try {
    compress(iso_, cso_, [&](double) {
      ++calls;
      throw std::runtime_error("callback failed");
    });
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "callback failed");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(tmp_path()));
  EXPECT_FALSE(fs::exists(cso_));
}

// The tool's file reaches stable storage before it takes the CSO's name, and the rename
// is flushed through the folder after: a fake runner writes the file, a recording file
// layer lists the steps, and a flush that fails leaves no CSO under the real name.
TEST_F(CsoCompress, TheFileIsFlushedBeforeItsRenameAndTheFolderAfter) {
  std::vector<std::string> steps;
  std::string fail_at;
  detail::Steps recording;
  recording.run = [&](const platform::ProcessOptions& o) {
    steps.push_back("run");
    test::write_file(o.argv.at(3), "compressed");
    return platform::ProcessResult{};
  };
  recording.flush_file = [&](const fs::path& p) {
    steps.push_back("flush " + p.string());
    if (fail_at == "flush") throw Error("Input/output error: '" + p.string() + "'");
    platform::flush_file(p);
  };
  recording.rename = [&](const fs::path& from, const fs::path& to) {
    steps.push_back("rename " + from.string() + " " + to.string());
    platform::rename_path(from, to);
  };
  recording.flush_folder = [&](const fs::path& p) {
    steps.push_back("flush folder " + p.string());
    platform::sync_folder(p);
  };
  fs::create_directories(cso_.parent_path());

  CompressResult r = detail::compress(recording, iso_, cso_, nullptr);
  EXPECT_EQ(steps, (std::vector<std::string>{"run", "flush " + tmp_path().string(),
                                             "rename " + tmp_path().string() + " " + cso_.string(),
                                             "flush folder " + cso_.parent_path().string()}));
  EXPECT_EQ(r.out_size, 10u);
  EXPECT_EQ(test::read_file(cso_), "compressed");

  fs::remove(cso_);
  steps.clear();
  fail_at = "flush";
  EXPECT_THROW(detail::compress(recording, iso_, cso_, nullptr), Error);
  EXPECT_EQ(steps, (std::vector<std::string>{"run", "flush " + tmp_path().string()}));
  EXPECT_FALSE(fs::exists(cso_));
  EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST(CsoTool, RefusalNamesTheHostsWayToInstallIt) {
  {
    platform::LinuxHost linux_host;
    platform::ScopedDesktopHost use(linux_host);
    EXPECT_EQ(not_installed_refusal(), "maxcso not installed. Run: npm install -g maxcso");
  }
  {
    test::MacHostInUse mac;
    EXPECT_EQ(not_installed_refusal(), "maxcso not installed. Run: brew install maxcso");
  }
  test::FakeDesktopHost unknown;  // a host that knows no way
  platform::ScopedDesktopHost use(unknown);
  EXPECT_EQ(not_installed_refusal(), "maxcso not installed.");
  TempDir dir;
  ScopedEnv path("PATH", (dir / "bin").string());
  EXPECT_THROW(
      {
        try {
          compress(dir / "Game.iso", dir / "Game.cso", [](double) {});
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "maxcso is not installed.");
          throw;
        }
      },
      Error);
}

TEST(CsoTool, LookedUpOnPathAtEveryCall) {
  test::MacHostInUse mac;
  TempDir dir;
  ScopedEnv path("PATH", (dir / "bin").string());
  EXPECT_FALSE(available());
  EXPECT_EQ(maxcso_path(), std::nullopt);
  try {
    compress(dir / "Game.iso", dir / "out" / "Game.cso", [](double) {});
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "maxcso is not installed. Install it with: brew install maxcso");
  }
  EXPECT_FALSE(fs::exists(dir / "out"));

  test::write_script(dir / "bin" / "maxcso", "exit 0\n");
  EXPECT_TRUE(available());
  EXPECT_EQ(maxcso_path(), (dir / "bin" / "maxcso").string());
}

}  // namespace
}  // namespace tess::psp::cso
