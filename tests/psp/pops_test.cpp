#include "psp/pops.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "platform/errors.hpp"
#include "psp/config.hpp"
#include "support/test_server.hpp"

namespace tess::psp::pops {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::ScopedEnv;
using test::TempDir;

struct IdCase {
  std::string_view path;
  std::size_t position;
  std::string_view id;
};

TEST(GuessId, WholeWordIdOrPositionFallback) {
  const IdCase cases[] = {
      {"/ps1/Game (SLUS00892).bin", 0, "SLUS00892"},
      {"/ps1/game slus00892.cue", 7, "SLUS00892"},
      {"SCES-12345 SCES12345.img", 0, "SCES12345"},
      {"PcPs12345.iso", 0, "PCPS12345"},
      {"SLES00001 SCUS99999.bin", 0, "SLES00001"},  // the first match wins
      {"Spyro.SLUS00609", 0, "POPS00000"},          // the last extension is not searched
      {"SLUS00892.disc.bin", 0, "SLUS00892"},
      {"SLUS-00892.bin", 3, "POPS00003"},
      {"SLUS00892_1.bin", 1, "POPS00001"},
      {"SLUS008921.bin", 0, "POPS00000"},  // six digits
      {"XSLUS00892.bin", 0, "POPS00000"},
      {"éSLUS00892.bin", 0, "POPS00000"},  // a letter of any script joins the word
      {"SLUS00892٣.bin", 0, "POPS00000"},  // so does a digit of any script
      {"SXUS00892.bin", 0, "POPS00000"},
      {"SLUS0089.bin", 12, "POPS00012"},
      {"/SLUS00892/game.bin", 0, "POPS00000"},  // folders do not count
      {"no id here.bin", 99999, "POPS99999"},
      {"no id here.bin", 123456, "POPS123456"},
      {"bad \xff SLUS00892.bin", 0, "SLUS00892"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guess_id(c.path, c.position), c.id) << c.path;
  }
}

TEST(NormalPath, CollapsesSlashesAndDotsKeepsParents) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/", "/a/b"},
      {"a/../b", "a/../b"},
      {"./a", "a"},
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/x/It's \"q\".bin", "/x/It's \"q\".bin"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normal_path(in), out) << in;
  }
}

class ConvertOne : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  fs::path card = home / "CARD";

  void use_converter(std::string_view body) {
    fs::path bin = test::write_script(home / "conv", body);
    config::save(json::object{{"pops_bin", bin.string()}});
  }
};

// Also when the converter lets go of its output first: the deadline holds until it ends.
TEST_F(ConvertOne, KillsAConverterThatRunsPastTheTimeOut) {
  for (std::string_view body : {"sleep 30\n", "exec >/dev/null 2>&1; sleep 30\n"}) {
    use_converter(body);
    auto start = std::chrono::steady_clock::now();
    try {
      convert_one("/ps1/a.bin", card.string(), 0, std::nullopt, std::chrono::milliseconds(300));
      ADD_FAILURE() << "no failure: " << body;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "The converter did not finish within 0.3 seconds and was stopped.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << body;
  }
  // The game's folder that the run made is removed again: the killed converter left it empty.
  EXPECT_FALSE(fs::exists(card / "PSP/GAME/POPS00000"));
  EXPECT_TRUE(fs::is_directory(card / "PSP/GAME"));
}

// Standard error is taken whenever it has content, also on success, and only its last 400
// characters are kept after trimming.
TEST_F(ConvertOne, LogIsTheTrimmedTailOfStandardErrorElseOutput) {
  use_converter(
      "printf 'out' ; printf '  \\n' >&2\n"
      "i=0; while [ $i -lt 150 ]; do printf 'é✓x' >&2; i=$((i+1)); done\n"
      "printf '\\n\\n' >&2; printf PBP > \"$2\"\n");
  ConvertResult r = convert_one("/ps1//x/./Game.bin", card.string(), 4, std::nullopt);
  EXPECT_EQ(r.input, "Game.bin");
  EXPECT_EQ(r.gameid, "POPS00004");
  EXPECT_EQ(r.output, (card / "PSP/GAME/POPS00004/EBOOT.PBP").string());
  EXPECT_TRUE(r.ok);
  std::string expected = "x";  // 450 characters trimmed; the last 400 start inside a group
  for (int i = 0; i < 133; ++i) expected += "é✓x";
  EXPECT_EQ(r.log, expected);

  use_converter("printf '  only stdout \\n'; printf '' >&2; exit 1\n");
  r = convert_one("/ps1/Game.bin", card.string(), 0, std::nullopt);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.log, "only stdout");
}

}  // namespace
}  // namespace tess::psp::pops
