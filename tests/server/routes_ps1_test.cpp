// PS1 conversion through the HTTP API, with fake converters: /bin/sh scripts that append
// their argument list ($0 first) to a record file and then act as each test needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>

#include "support/test_server.hpp"

namespace tess::test {
namespace {

namespace json = boost::json;
using Args = std::vector<std::string>;

// Each test gets its own server and temporary folder. Fake converters append their arguments to
// `record`, which runs() reads back. `card` is the target card path; a test may replace it before
// calling convert().
class Ps1Routes : public ::testing::Test {
 protected:
  TestServer server;
  TempDir work;
  fs::path record = work / "runs.rec";
  fs::path card = work / "CARD";

  // Installs a converter at `bin` that records its arguments and then runs `body`, and points
  // the settings at it (with `args` as the template, "" for the default).
  fs::path use_converter(std::string_view body, const fs::path& bin, const std::string& args = "") {
    // Each argument, $0 included, is written followed by byte \037, and each run ends with byte
    // \036. Appending with >> keeps every run in the file, and the record path sits in single
    // quotes in the script text.
    std::string script =
        "{ for a in \"$0\" \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> '" +
        record.string() + "'\n" + std::string(body);
    write_script(bin, script);
    // Both settings are saved together. An empty pops_args selects the server's default argument
    // template.
    set_config({{"pops_bin", bin.string()}, {"pops_args", args}});
    return bin;
  }
  fs::path use_converter(std::string_view body) { return use_converter(body, work / "conv"); }

  void set_config(const json::object& values) {
    ASSERT_EQ(server.post("/api/config", values).status, 200u);
  }

  // The argument lists of all converter runs so far, in order.
  std::vector<Args> runs() const {
    // A missing record file means the converter has not run yet, so the list stays empty.
    std::vector<Args> out;
    if (!fs::exists(record)) return out;
    std::string text = read_file(record);
    std::size_t start = 0;
    // Splits the text into runs at each \036 and each run into arguments at each \037. The inner
    // loop stops at the first separator past the run's end; npos counts as past it too. For
    // example, "a\037b\037\036" gives one run {"a", "b"}. Text after the last \036 is ignored.
    for (std::size_t end; (end = text.find('\036', start)) != std::string::npos; start = end + 1) {
      Args args;
      std::size_t a = start;
      for (std::size_t b; (b = text.find('\037', a)) < end; a = b + 1) {
        args.push_back(text.substr(a, b - a));
      }
      out.push_back(std::move(args));
    }
    return out;
  }

  // run_job returns the job record once the job has finished.
  json::value convert(const json::array& paths, const json::object& titles = {}) {
    return server.run_job(
        "/api/ps1/convert",
        json::object{{"card", card.string()}, {"paths", paths}, {"titles", titles}});
  }

  // The output path the server gives the converter for a game id.
  std::string eboot(std::string_view id) const {
    return (card / "PSP/GAME" / id / "EBOOT.PBP").string();
  }
};

// Throws if the value is not an array of strings, which fails the calling test.
std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.emplace_back(s.as_string());
  return out;
}

// Writes the output file (the last argument) and succeeds.
constexpr std::string_view WRITES_LAST = "for a; do last=$a; done; printf PBP > \"$last\"\n";

TEST_F(Ps1Routes, GameIdsFromNamesElseFromPosition) {
  fs::path bin = use_converter(WRITES_LAST);
  // Ids come from a SLUS00892-style name, in parentheses or not and in any letter case, and are
  // written in upper case. "SLUS-00892" and "SLUS00892_1" give no id. Those images get POPS plus
  // their 0-based position in the batch, padded to five digits: positions 2, 3 and 4 give
  // POPS00002, POPS00003 and POPS00004.
  json::value job = convert({"/ps1/Game (SLUS00892).bin", "/ps1/game slus00892.cue",
                             "/ps1/SLUS-00892.bin", "/ps1/SLUS00892_1.bin", "/ps1/Other.img"});
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(job.at("kind"), "ps1");
  EXPECT_EQ(strings(job.at("result").at("converted")),
            (Args{"SLUS00892", "SLUS00892", "POPS00002", "POPS00003", "POPS00004"}));
  EXPECT_EQ(strings(job.at("log")), (Args{
                                        "✓ Game (SLUS00892).bin → SLUS00892/EBOOT.PBP",
                                        "✓ game slus00892.cue → SLUS00892/EBOOT.PBP",
                                        "✓ SLUS-00892.bin → POPS00002/EBOOT.PBP",
                                        "✓ SLUS00892_1.bin → POPS00003/EBOOT.PBP",
                                        "✓ Other.img → POPS00004/EBOOT.PBP",
                                    }));
  EXPECT_EQ(job.at("phase"), "Done");
  // Here the totals count images, not bytes: 5 images make both totals 5.
  EXPECT_EQ(job.at("files_total"), 5);
  EXPECT_EQ(job.at("grand_total"), 5);
  EXPECT_EQ(job.at("files_done"), 5);
  EXPECT_EQ(job.at("overall_done"), 5);
  // After the batch, current_name still shows the last image, and current_pct reads 0.
  EXPECT_EQ(job.at("current_name"), "Other.img");
  EXPECT_EQ(job.at("current_pct"), 0.0);
  auto r = runs();
  ASSERT_EQ(r.size(), 5u);
  // The default template gives exactly the binary, the input and the output path.
  EXPECT_EQ(r[0], (Args{bin.string(), "/ps1/Game (SLUS00892).bin", eboot("SLUS00892")}));
  EXPECT_EQ(r[2], (Args{bin.string(), "/ps1/SLUS-00892.bin", eboot("POPS00002")}));
  EXPECT_EQ(read_file(eboot("POPS00004")), "PBP");
}

// Fallback ids depend on the position in the batch only, so a later batch reuses the folders.
TEST_F(Ps1Routes, FallbackIdsCountPositionsInEachBatch) {
  use_converter(WRITES_LAST);
  // b's name gives an id, so POPS00001 goes unused, while c keeps POPS00002 from its position.
  json::value first = convert({"/ps1/a.bin", "/ps1/b (SCES12345).bin", "/ps1/c.bin"});
  EXPECT_EQ(strings(first.at("result").at("converted")),
            (Args{"POPS00000", "SCES12345", "POPS00002"}));
  json::value second = convert({"/ps1/d.bin"});
  EXPECT_EQ(strings(second.at("result").at("converted")), (Args{"POPS00000"}));
  auto r = runs();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].back(), eboot("POPS00000"));
  // The second batch writes to the same output path as the first.
  EXPECT_EQ(r[3].back(), eboot("POPS00000"));
}

// The default template gives exactly three arguments however many spaces and quotes the
// paths hold; the input arrives in normal form.
TEST_F(Ps1Routes, DefaultTemplateKeepsEachPathOneArgument) {
  // Spaces and a single quote in the binary's path, and double quotes and an apostrophe in the
  // card path, must not split or change any argument.
  fs::path bin = use_converter(WRITES_LAST, work / "pop station dir" / "pop station 'v2'");
  card = work / "My \"Card\" it's";
  // $HOME, braces and * reach the converter as written: neither shell expansion nor placeholder
  // substitution touches the input.
  const std::string quoted = R"(/ps1/It's a "Game" {x} $HOME *.bin)";
  json::value job = convert({quoted, "/ps1//sub/./plain.iso"});
  ASSERT_EQ(job.at("status"), "done") << job;
  auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (Args{bin.string(), quoted, eboot("POPS00000")}));
  // The double slash and "/./" are removed before the path is handed on. The log line below still
  // shows the file name as sent.
  EXPECT_EQ(r[1], (Args{bin.string(), "/ps1/sub/plain.iso", eboot("POPS00001")}));
  EXPECT_EQ(strings(job.at("log"))[0], R"(✓ It's a "Game" {x} $HOME *.bin → POPS00000/EBOOT.PBP)");
}

// A title from "titles" counts only under the exact path sent in "paths"; otherwise, and for
// an empty title, the file name without its extension stands in.
TEST_F(Ps1Routes, GameIdAndTitlePlaceholders) {
  fs::path bin =
      use_converter(WRITES_LAST, work / "conv",
                    R"({bin} --id={gameid} -t "{title}" '{{literal}}' "{input}" "{output}")");
  json::value job =
      convert({"/ps1/One (SLUS00001).bin", "/ps1/Two.bin", "/ps1/Three.v2.cue", "/ps1/Four.bin"},
              {{"/ps1/One (SLUS00001).bin", "One: \"The\" Game's {title}"},
               {"/ps1//Two.bin", "Not used"},
               {"/ps1/Three.v2.cue", ""},
               {"/ps1/Four.bin", nullptr}});
  ASSERT_EQ(job.at("status"), "done") << job;
  auto r = runs();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], (Args{bin.string(), "--id=SLUS00001", "-t", "One: \"The\" Game's {title}",
                        "{literal}", "/ps1/One (SLUS00001).bin", eboot("SLUS00001")}));
  EXPECT_EQ(r[1], (Args{bin.string(), "--id=POPS00001", "-t", "Two", "{literal}", "/ps1/Two.bin",
                        eboot("POPS00001")}));
  EXPECT_EQ(r[2][3], "Three.v2");
  EXPECT_EQ(r[3][3], "Four");
}

// Success needs status 0 and the output file afterwards, from this run or an earlier one.
TEST_F(Ps1Routes, OkNeedsStatusZeroAndTheOutputFile) {
  // This converter exits 0 without writing anything.
  use_converter("exit 0\n");
  // b.bin is at position 1 and maps to POPS00001, where an output file already exists, so it
  // counts as converted. a.bin has no output file, so it fails.
  write_file(eboot("POPS00001"), "old");
  json::value job = convert({"/ps1/a.bin", "/ps1/b.bin"});
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_EQ(strings(job.at("result").at("converted")), (Args{"POPS00001"}));
  EXPECT_EQ(strings(job.at("log")), (Args{
                                        "✗ a.bin — converter failed",
                                        "✓ b.bin → POPS00001/EBOOT.PBP",
                                    }));
  // files_done counts failed images as well as converted ones.
  EXPECT_EQ(job.at("files_done"), 2);
  EXPECT_EQ(job.at("result").at("failed"),
            json::parse(R"([{"input": "a.bin", "reason": "converter failed"}])"));
}

// A game folder that a failed conversion made is removed again while it is empty; one that
// was there before the run, or that holds anything afterwards, stays as it is.
TEST_F(Ps1Routes, FailedConversionRemovesOnlyTheEmptyGameFolderItMade) {
  // With the default template, $1 is the input and $2 the output path. Every run exits 1; "leaves"
  // first writes a file beside the output.
  use_converter(R"(case "$1" in
  *leaves*) printf 'part' > "$2.part"; exit 1 ;;
  *) echo 'bad disc' >&2; exit 1 ;;
esac
)");
  fs::create_directories(card / "PSP/GAME/POPS00001");       // there before, empty
  write_file(card / "PSP/GAME/POPS00002/SAVE.BIN", "mine");  // there before, not empty
  json::value job = convert({"/ps1/new.bin", "/ps1/old.bin", "/ps1/kept.bin", "/ps1/leaves.bin"});
  ASSERT_EQ(job.at("status"), "done") << job;
  EXPECT_TRUE(job.at("result").at("converted").as_array().empty());
  EXPECT_EQ(job.at("result").at("failed"), json::parse(R"([
      {"input": "new.bin", "reason": "bad disc"}, {"input": "old.bin", "reason": "bad disc"},
      {"input": "kept.bin", "reason": "bad disc"}, {"input": "leaves.bin", "reason": "converter failed"}])"));
  // POPS00000 was made for the failed run and is empty afterwards, so it is removed.
  EXPECT_FALSE(fs::exists(card / "PSP/GAME/POPS00000"));
  EXPECT_TRUE(fs::is_directory(card / "PSP/GAME/POPS00001"));
  EXPECT_EQ(read_file(card / "PSP/GAME/POPS00002/SAVE.BIN"), "mine");
  // POPS00003 holds the partial file, so it stays.
  EXPECT_EQ(read_file(card / "PSP/GAME/POPS00003/EBOOT.PBP.part"), "part");
  EXPECT_TRUE(fs::is_directory(card / "PSP/GAME"));  // only the game's own folder goes
}

// A failure that ends the whole job (here a converter that cannot be started) leaves no
// empty game folder either.
TEST_F(Ps1Routes, JobEndingFailureRemovesTheEmptyGameFolderItMade) {
  fs::path bin = use_converter("exit 0\n");
  // With no execute bit, the server cannot start the converter, and the job ends with an error
  // instead of going on.
  fs::permissions(bin, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  json::value job = convert({"/ps1/a.bin"});
  ASSERT_EQ(job.at("status"), "error") << job;
  EXPECT_FALSE(fs::exists(card / "PSP/GAME/POPS00000"));
}

// Failed conversions explain themselves with the tail of what the converter printed, and the
// batch goes on.
TEST_F(Ps1Routes, FailureLinesShowTheConverterOutput) {
  // silent prints nothing. long prints a leading newline, "start-", 70 "é✓" pairs and trailing
  // blanks on stderr. stdout prints only on stdout, both prints on both streams, and signal kills
  // itself.
  use_converter(R"(case "$1" in
  *silent*) exit 3 ;;
  *long*) printf '\n start-' >&2; i=0; while [ $i -lt 70 ]; do printf 'é✓' >&2; i=$((i+1)); done
          printf ' \n\n' >&2; exit 1 ;;
  *stdout*) printf '  printed on stdout\n'; exit 2 ;;
  *both*) echo 'on stdout'; echo 'on stderr' >&2; exit 2 ;;
  *signal*) kill -9 $$ ;;
esac
)");
  json::value job = convert(
      {"/ps1/silent.bin", "/ps1/long.bin", "/ps1/stdout.bin", "/ps1/both.bin", "/ps1/signal.bin"});
  ASSERT_EQ(job.at("status"), "done") << job;
  std::string tail;
  // The expected reason is the last 60 pairs with the surrounding whitespace trimmed. "start-" and
  // the first 10 pairs are dropped, and the cut falls between whole characters.
  for (int i = 0; i < 60; ++i) tail += "é✓";
  EXPECT_EQ(strings(job.at("log")), (Args{
                                        "✗ silent.bin — converter failed",
                                        "✗ long.bin — " + tail,
                                        "✗ stdout.bin — printed on stdout",
                                        "✗ both.bin — on stderr",
                                        "✗ signal.bin — converter failed",
                                    }));
  EXPECT_TRUE(job.at("result").at("converted").as_array().empty());
  EXPECT_EQ(job.at("result").at("failed").as_array().size(), 5u);
  EXPECT_EQ(job.at("result").at("failed").at(1).at("reason"), json::value(tail));
  // The batch still goes through all 5 images, even though every one failed.
  EXPECT_EQ(job.at("overall_done"), 5);
}

// A converter removed between two images ends the job; what was done stays.
TEST_F(Ps1Routes, ConverterRemovedWhileTheJobRuns) {
  // The converter writes its output and then deletes itself. The next image finds no binary, which
  // ends the job with the "no binary" message.
  use_converter("printf PBP > \"$2\"; rm -f \"$0\"\n");
  json::value job = convert({"/ps1/a.bin", "/ps1/b.bin", "/ps1/c.bin"});
  ASSERT_EQ(job.at("status"), "error") << job;
  EXPECT_EQ(job.at("error"), "No popstation binary set — add it in Settings.");
  EXPECT_EQ(strings(job.at("log")), (Args{
                                        "✓ a.bin → POPS00000/EBOOT.PBP",
                                        "ERROR: No popstation binary set — add it in Settings.",
                                    }));
  // a's conversion stays in the log and on the card, but an ended job has no result.
  EXPECT_TRUE(job.at("result").is_null());
  EXPECT_EQ(job.at("files_done"), 1);
  EXPECT_EQ(job.at("current_name"), "b.bin");
  EXPECT_EQ(runs().size(), 1u);
}

// Failures around the converter end the whole job with their message.
TEST_F(Ps1Routes, FailuresAroundTheConverterEndTheJob) {
  struct Case {
    std::string args;
    std::string_view body;
    bool executable;
    std::string error;
    std::size_t runs;
  };
  // Template errors and a template that names no program end the job before any run. Output that
  // is not UTF-8 ends it after the first run. A binary without execute permission ends it with a
  // message naming the binary.
  const Case cases[] = {
      {R"({bin} "{input})", "", true,
       "Converter arguments (pops_args) cannot be used: unclosed double quote", 0},
      {R"({bin} {input}\)", "", true,
       "Converter arguments (pops_args) cannot be used: backslash at the end of the text", 0},
      {"{bin} {name}", "", true,
       "Converter arguments (pops_args) cannot be used: unknown placeholder {name}", 0},
      {"{bin} x{}", "", true,
       "Converter arguments (pops_args) cannot be used: empty placeholder {} in \"x{}\"", 0},
      {"{bin} {output", "", true,
       "Converter arguments (pops_args) cannot be used: unmatched '{' in \"{output\"", 0},
      {" ", "", true, "Converter arguments (pops_args) name no program to run.", 0},
      {"", "printf '\\377\\n' >&2; exit 1\n", true, "The converter's output is not UTF-8 text.", 1},
      {"", "exit 0\n", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " / " + std::string(c.body));
    // Clears earlier runs, so the run count below belongs to this case alone.
    fs::remove(record);
    fs::path bin = use_converter(c.body, work / "conv", c.args);
    // Replaces all permission bits with owner read and write only, so no execute bit is left.
    if (!c.executable) fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_write);
    std::string error = c.executable ? c.error : "Permission denied: '" + bin.string() + "'";
    json::value job = convert({"/ps1/a.bin", "/ps1/b.bin"});
    ASSERT_EQ(job.at("status"), "error") << job;
    EXPECT_EQ(job.at("error"), json::value(error));
    EXPECT_EQ(strings(job.at("log")), (Args{"ERROR: " + error}));
    EXPECT_EQ(job.at("files_done"), 0);
    EXPECT_EQ(runs().size(), c.runs);
  }
}

TEST_F(Ps1Routes, ConvertChecksComeInOrder) {
  struct Case {
    json::object body;
    std::string error;
  };
  // Each bad request is refused with 400 and only an error message, before any job starts.
  auto check = [&](const Case& c) {
    HttpResponse res = server.post("/api/ps1/convert", c.body);
    EXPECT_EQ(res.status, 400u) << json::serialize(c.body);
    EXPECT_EQ(res.json(), (json::object{{"error", c.error}})) << json::serialize(c.body);
  };
  const std::string no_card = "no card selected";
  const std::string no_bin = "Set your popstation binary in Settings first.";
  const std::string no_paths = "no PS1 games selected";
  const json::array paths = {"/ps1/a.bin"};

  for (const auto& c : std::vector<Case>{
           {{}, no_card},
           {{{"card", ""}, {"paths", paths}}, no_card},
           {{{"card", nullptr}, {"paths", paths}}, no_card},
           {{{"card", false}, {"paths", paths}}, no_card},
           {{{"card", "/Volumes/CARD"}}, no_bin},
           {{{"card", "/Volumes/CARD"}, {"paths", paths}}, no_bin},
       }) {
    check(c);
  }
  // A binary path that does not exist counts as no binary.
  set_config({{"pops_bin", (work / "missing").string()}});
  check({{{"card", "/Volumes/CARD"}, {"paths", paths}}, no_bin});

  use_converter("exit 0\n");
  // Once a converter is set, a missing card is still refused first, and missing, null or empty
  // paths give no_paths.
  for (const auto& c : std::vector<Case>{
           {{{"paths", paths}}, no_card},
           {{{"card", "/Volumes/CARD"}}, no_paths},
           {{{"card", "/Volumes/CARD"}, {"paths", nullptr}}, no_paths},
           {{{"card", "/Volumes/CARD"}, {"paths", json::array()}}, no_paths},
       }) {
    check(c);
  }
  // Past the checks, a body of the wrong shape is a failure, not a job.
  HttpResponse res = server.post("/api/ps1/convert",
                                 json::object{{"card", "/Volumes/CARD"}, {"paths", "/ps1/a.bin"}});
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.json(), (json::object{{"error", "\"paths\" is not a list of image paths"}}));
  // Neither the refused requests nor the malformed one started the converter.
  EXPECT_TRUE(runs().empty());
}

TEST_F(Ps1Routes, ConfigTellsWhetherAConverterIsSet) {
  EXPECT_EQ(server.get("/api/config").json().at("pops"), false);
  use_converter("exit 0\n");
  // "pops" reads true only while the saved binary path exists.
  EXPECT_EQ(server.get("/api/config").json().at("pops"), true);
  set_config({{"pops_bin", (work / "missing").string()}});
  EXPECT_EQ(server.get("/api/config").json().at("pops"), false);
}

TEST_F(Ps1Routes, ListShowsImagesWithCueSheetsStandingForTheirData) {
  fs::path dir = work / "PS1";
  // a.cue's "FILE" line names no file, yet a.bin is still left out because the names match. c.txt,
  // ".cue" and the subfolder's e.bin are not listed, while B.Bin and d.PBP are, so extensions are
  // matched without regard to case. Sorting also ignores case: a, B, d, then F.
  write_file(dir / "a.cue", "FILE");
  write_file(dir / "a.bin", "12345");
  write_file(dir / "B.Bin", "1234567");
  write_file(dir / "c.txt", "x");
  write_file(dir / "d.PBP", "");
  write_file(dir / ".cue", "");
  write_file(dir / "sub" / "e.bin", "in a subfolder");
  fs::create_directory(dir / "Folder.iso");

  // The trailing "//" does not appear in the listed paths.
  HttpResponse res = server.post("/api/ps1/list", json::object{{"src", dir.string() + "//"}});
  ASSERT_EQ(res.status, 200u) << res.body;
  json::array items = res.json().at("items").as_array();
  ASSERT_EQ(items.size(), 4u) << res.body;
  // "size" is the listed file's own size: 4 bytes for the sheet text.
  EXPECT_EQ(items[0], (json::object{{"path", (dir / "a.cue").string()},
                                    {"name", "a.cue"},
                                    {"size", 4},
                                    {"disc_size", nullptr}}));  // the sheet names no file
  std::vector<std::string> keys;
  for (const auto& m : items[0].as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (Args{"path", "name", "size", "disc_size"}));
  EXPECT_EQ(items[1].at("name"), "B.Bin");
  EXPECT_EQ(items[1].at("size"), 7);
  EXPECT_EQ(items[1].at("disc_size"), nullptr);  // only cue sheets describe a disc
  EXPECT_EQ(items[2].at("name"), "d.PBP");
  EXPECT_EQ(items[3].at("name"), "Folder.iso");  // not tested for being a file

  // The cue sheet hides its data file only when the names match letter for letter.
  fs::rename(dir / "a.cue", dir / "A.cue");
  items = server.post("/api/ps1/list", json::object{{"src", dir.string()}})
              .json()
              .at("items")
              .as_array();
  Args names;
  for (const auto& i : items) names.emplace_back(i.at("name").as_string());
  // After the rename, A.cue no longer hides a.bin, and the two sort as a.bin then A.cue.
  EXPECT_EQ(names, (Args{"a.bin", "A.cue", "B.Bin", "d.PBP", "Folder.iso"}));
}

// A cue sheet's row tells the size of the disc it describes: the files its FILE lines name,
// beside it, when all of them are there.
TEST_F(Ps1Routes, CueSheetsTellTheSizeOfTheirDisc) {
  fs::path dir = work / "PS1";
  write_file(dir / "Two Tracks (SLUS00001).bin", std::string(1000, 'a'));
  write_file(dir / "track 2.bin", std::string(24, 'b'));
  write_file(dir / "plain.bin", std::string(300, 'p'));
  write_file(dir / "sub" / "deep.bin", std::string(50, 'd'));
  struct Case {
    const char* name;
    std::string sheet;
    json::value disc_size;
  } cases[] = {
      {"a.cue",
       "FILE \"Two Tracks (SLUS00001).bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n"
       "file \"track 2.bin\" BINARY\r\n  TRACK 02 AUDIO\r\n",
       1024},
      {"b.cue", "\tFILE plain.bin BINARY\n", 300},
      {"c.cue", "FILE \"sub/deep.bin\" BINARY\n", 50},
      {"d.cue", "FILE \"plain.bin\" BINARY\nFILE \"gone.bin\" BINARY\n", nullptr},
      {"e.cue", "FILE \"sub\" BINARY\n", nullptr},  // a folder is no data file
      {"f.cue", "FILE \"plain.bin BINARY\n", nullptr},
      {"g.cue", "FILES plain.bin\nREM FILE plain.bin\n", nullptr},
      {"h.cue", "FILE \"plain.bin\" BINARY\n" + std::string(70000, ' '), nullptr},
  };
  for (const auto& c : cases) write_file(dir / c.name, c.sheet);
  json::array items = server.post("/api/ps1/list", json::object{{"src", dir.string()}})
                          .json()
                          .at("items")
                          .as_array();
  for (const auto& c : cases) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const json::value& i) { return i.at("name") == c.name; });
    ASSERT_NE(it, items.end()) << c.name;
    EXPECT_EQ(it->at("disc_size"), c.disc_size) << c.name;
    // "size" stays the sheet's own length whatever disc_size says.
    EXPECT_EQ(it->at("size"), c.sheet.size()) << c.name;
  }
}

TEST_F(Ps1Routes, ListOfWhatIsNotAFolderIsNotFound) {
  write_file(work / "file.bin", "x");
  // A missing path, a regular file and an empty string are all answered "Folder not found: "
  // followed by the path as sent.
  for (const std::string& src :
       {(work / "missing").string(), (work / "file.bin").string(), std::string()}) {
    HttpResponse res = server.post("/api/ps1/list", json::object{{"src", src}});
    EXPECT_EQ(res.status, 400u) << src;
    EXPECT_EQ(res.json(), (json::object{{"error", "Folder not found: " + src}})) << src;
  }
  // A body without "src" is treated like an empty path.
  HttpResponse res = server.post("/api/ps1/list", json::object{});
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(res.json(), (json::object{{"error", "Folder not found: "}}));
}

}  // namespace
}  // namespace tess::test
