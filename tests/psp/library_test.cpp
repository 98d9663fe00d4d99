/*
 * Tests the library's name rules (extension, stem, game id search, sanitizing, suggested names),
 * then works in a temporary folder. There it checks reading title and id from ISO, CSO and ZSO
 * images or from the file name, and scanning a folder into sorted entries. It also covers the JSON
 * cache the scan writes beside the games, which is trusted only while a file's size and
 * modification time match, as well as the rename plan and moving files across volumes. Fixture
 * tests create files through put, which pins each modification time so cache signatures are known
 * in advance.
 */
#include "psp/library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <map>

#include "platform/errors.hpp"
#include "platform/json_text.hpp"
#include "psp/cso_write.hpp"
#include "psp/lz4_block.hpp"
#include "psp/transfer.hpp"
#include "support/cso_writer.hpp"
#include "support/library_fixtures.hpp"
#include "support/test_server.hpp"

namespace tess::psp::library {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::TempDir;
using transfer::move_file;

TEST(Library, ExtensionAndStemRules) {
  struct Case {
    const char* name;
    const char* ext;
    const char* stem;
    bool game;
  };
  const Case cases[] = {
      {"Game.iso", ".iso", "Game", true},
      {"b.ISO", ".ISO", "b", true},
      {"A.Cso", ".Cso", "A", true},
      {"x.zso", ".zso", "x", true},
      {"a.b.cso", ".cso", "a.b", true},
      {".iso", "", ".iso", false},  // leading dots do not count
      {"..iso", "", "..iso", false},
      {"._Game.iso", ".iso", "._Game", true},
      {"Game.iso.", ".", "Game.iso", false},
      {"...", "", "...", false},
      {"noext", "", "noext", false},
      {".tessarine-cache.json", ".json", ".tessarine-cache", false},
      {"cache.json", ".json", "cache", false},
      {"Game.isos", ".isos", "Game", false},
  };
  for (const Case& c : cases) {
    // The loop runs every case in one test, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extension(c.name), c.ext);
    EXPECT_EQ(stem(c.name), c.stem);
    EXPECT_EQ(is_game_ext(extension(c.name)), c.game);
  }
}

// An id is four upper-case letters and five decimal digits that stand as a whole word. A letter,
// digit or underscore of any script directly before or after it disqualifies it, while a space,
// hyphen or bracket bounds it. A hyphen inside the id breaks it, and the returned id keeps its
// digits exactly as written.
TEST(Library, GameIdPatternStandsAsWholeWord) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"Game-ABCD12345", "ABCD12345"},
      {"Game ABCD12345 x", "ABCD12345"},
      {"[ULUS10041] Game", "ULUS10041"},
      {"ULUS10041 UCES00001", "ULUS10041"},  // the first match
      {"Game_ABCD12345", std::nullopt},      // "_" is a word character
      {"ABCD12345_", std::nullopt},
      {"abcd12345", std::nullopt},  // case-sensitive
      {"AbCD12345", std::nullopt},
      {"ABCD123456", std::nullopt},  // a sixth digit
      {"ABCD1234", std::nullopt},
      {"XABCD12345", std::nullopt},
      {"\xc3\xa9"
       "ABCD12345",
       std::nullopt},                       // a Unicode letter before
      {"ABCD12345\xc3\xa9", std::nullopt},  // and after
      {"ABCD12345\xc2\xb2", std::nullopt},  // superscript two is a Unicode digit
      // Arabic-Indic digits are decimal digits.
      {"x ABCD\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5",
       "ABCD\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5"},
      {"ABCD12345\xd9\xa1", std::nullopt},
      {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3\xef\xbc\xa4"
       "12345",
       std::nullopt},  // full-width
      {"ULUS-10041", std::nullopt},
      {"Bad\xff ABCD12345", "ABCD12345"},  // invalid UTF-8 does not stop the search
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_game_id(c.text), c.id);
  }
}

// Characters not allowed in file names and control characters are removed, white space runs
// collapse to one space, the ends are trimmed, and then trailing dots are stripped with no second
// trim. Traced: "Game. ." has no outer space, loses only its last dot and keeps "Game. ". " :: "
// loses its colons, trims to nothing and becomes "Untitled".
TEST(Library, SanitizeStepsInOrder) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"A:B?", "AB"},
      {"  Title . ", "Title "},  // white space before trailing dots survives as one space
      {"...", "Untitled"},
      {"", "Untitled"},
      {" :: ", "Untitled"},
      {"a\tb", "ab"},  // control characters vanish rather than become spaces
      {"a\nb\r", "ab"},
      {"a   b", "a b"},
      {"a\xc2\xa0\xc2\xa0"
       "b",
       "a b"},  // no-break spaces collapse
      {"a\xe3\x80\x80\xe2\x80\xa8"
       "b",
       "a b"},                                   // ideographic space, line separator
      {"\xe2\x80\x83Game\xe2\x80\x83", "Game"},  // em spaces are trimmed
      {"<a>\"b\"/c\\d|e*f", "abcdef"},
      {"Game...", "Game"},
      {"Game. .", "Game. "},
      {"Caf\xc3\xa9 \xe2\x80\x94 1", "Caf\xc3\xa9 \xe2\x80\x94 1"},
      {std::string("a\0b", 3), "ab"},
      {"a\x1f"
       "b",
       "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize(c.in), c.out);
  }
}

// The form is "<title> [<id>]<ext>". The extension gets a leading dot if it lacks one and keeps
// its case. The id is trimmed and sanitized but not checked against the id pattern, so "ab cd"
// stays, and the brackets are dropped when the id sanitizes to nothing, as " / " does. Slashes
// vanish, so "../../etc" becomes "....etc".
TEST(Library, SuggestNameFollowsTheConvention) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> gid;
    const char* ext;
    const char* name;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "iso", "Untitled.iso"},
      {"", "", ".cso", "Untitled.cso"},
      {"Game: Chapter 2?", std::nullopt, ".ISO", "Game Chapter 2.ISO"},
      {"Game", "  ULUS10041  ", ".iso", "Game [ULUS10041].iso"},
      {"Game", "ULUS-10041", ".iso", "Game [ULUS-10041].iso"},
      {"Game", "AB/CD:12", ".iso", "Game [ABCD12].iso"},
      {"Game", "ab cd", ".iso", "Game [ab cd].iso"},
      {"Game", " / ", ".zso", "Game.zso"},
      {"../../etc", "x\\y", ".iso", "....etc [xy].iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suggest_name(GameInfo{c.title, c.gid}, c.ext), c.name);
  }
}

// Each test gets a fresh temporary tree: scanned games go in "lib", and images used only as input
// are built in "work", so they never show up in a scan.
class LibraryDir : public ::testing::Test {
 protected:
  fs::path lib() const { return tmp_ / "lib"; }
  std::string dir() const { return lib().string(); }
  // The default time of 1600000000 makes a file's cache signature "size:1600000000" predictable.
  fs::path put(const std::string& name, std::string_view bytes, std::int64_t mtime = 1600000000) {
    fs::path p = test::write_file(lib() / name, bytes);
    test::set_mtime(p, mtime);
    return p;
  }
  std::string game_iso(const std::optional<std::string>& title,
                       const std::optional<std::string>& id) {
    return test::make_game_iso(tmp_ / "work", title, id);
  }
  // The cache sits inside the library folder under CACHE_NAME, which is why scans skip it by
  // extension.
  std::string cache_text() const { return test::read_file(lib() / CACHE_NAME); }

  TempDir tmp_;
};

// Title and id come from inside the image, with the title trimmed. When the image carries no id,
// the id is found in the file name instead, as "Other ULUS10041.iso" shows.
TEST_F(LibraryDir, GameInfoReadsInsideIsoAndCso) {
  put("a.iso", game_iso("Inside ISO", "ULJM05000"));
  put("b.CSO", test::make_cso(game_iso("  Inside CSO  ", "NPUH10001")));
  // Title inside, id only in the name.
  put("Other ULUS10041.iso", game_iso("Titled", std::nullopt));

  GameInfo a = game_info(lib() / "a.iso");
  EXPECT_EQ(a.title, "Inside ISO");
  EXPECT_EQ(a.game_id, "ULJM05000");
  GameInfo b = game_info(lib() / "b.CSO");
  EXPECT_EQ(b.title, "Inside CSO");
  EXPECT_EQ(b.game_id, "NPUH10001");
  GameInfo c = game_info(lib() / "Other ULUS10041.iso");
  EXPECT_EQ(c.title, "Titled");
  EXPECT_EQ(c.game_id, "ULUS10041");
  // A ZSO can only be built and read when lz4::supported() says LZ4 is available, so that part is
  // skipped otherwise.
  if (lz4::supported()) {
    const fs::path iso =
        test::write_file(tmp_ / "work" / "z.iso", game_iso("Inside ZSO", "NPJH50001"));
    cso::compress_image(iso, lib() / "z.zso", {.format = cso::Format::zso});
    GameInfo z = game_info(lib() / "z.zso");
    EXPECT_EQ(z.title, "Inside ZSO");
    EXPECT_EQ(z.game_id, "NPJH50001");
  }
}

// A CSO that some console firmware cannot read carries why in its entry and in the cache; a
// cached entry without the check (from before it existed) is read again.
TEST_F(LibraryDir, ScanMarksCompressedImagesThatSomeFirmwareCannotRead) {
  const std::string image = game_iso("Game", "ULUS10001");
  put("fine.cso", test::make_cso(image));
  // Only the 16384-byte block size differs from fine.cso, so it alone accounts for the problem,
  // and the message must name that size.
  put("wide.cso", test::make_cso(image, {.block = 16384}));
  put("plain.iso", image);
  // Entries sort by lower-cased name, which puts wide.cso last.
  auto entries = scan_library(dir());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "fine.cso");
  EXPECT_EQ(entries[0].cso_problem, std::nullopt);
  EXPECT_EQ(entries[1].name, "plain.iso");
  EXPECT_EQ(entries[1].cso_problem, std::nullopt);
  ASSERT_TRUE(entries[2].cso_problem);
  EXPECT_NE(entries[2].cso_problem->find("16384"), std::string::npos) << *entries[2].cso_problem;

  // A checked CSO stores cso_problem, as null when it passed. An ISO is never checked, so its
  // entry has no such key.
  json::value cache = json::parse(cache_text());
  EXPECT_EQ(cache.at("fine.cso").at("cso_problem"), nullptr);
  EXPECT_EQ(cache.at("wide.cso").at("cso_problem"), json::value(*entries[2].cso_problem));
  EXPECT_FALSE(cache.at("plain.iso").as_object().contains("cso_problem"));

  // The cache as a scan before the check wrote it: the CSOs are read again, the ISO is not.
  for (const char* name : {"fine.cso", "wide.cso"}) cache.at(name).as_object().erase("cso_problem");
  cache.at("plain.iso").as_object()["title"] = "From the cache";
  test::write_file(lib() / CACHE_NAME, json::serialize(cache));
  entries = scan_library(dir());
  // The edited title comes back, which shows the ISO's entry was taken from the cache. The CSO
  // entries lacked cso_problem, so they were read again.
  EXPECT_EQ(entries[1].title, "From the cache");
  ASSERT_TRUE(entries[2].cso_problem);
  EXPECT_EQ(json::parse(cache_text()).at("wide.cso").at("cso_problem"),
            json::value(*entries[2].cso_problem));
}

// Without a title inside, the title is the file name minus its extension and minus every bracketed
// group, then sanitized, with "Untitled" if nothing is left. The id is searched in the whole name.
// Traced: "A [x]B[y]  [z] C" loses its three groups, leaving "A B  C", which collapses to "A B C".
// An unclosed bracket is kept as text.
TEST_F(LibraryDir, GameInfoFallsBackToTheFileName) {
  // A ZSO that holds no image past its magic.
  put("Game [ABCD12345].zso", "ZISO and nothing of an image");
  put("My Game (USA) [ABCD12345] [Rev 2].iso", test::build_iso(tmp_ / "work", {{"A.TXT", "x"}}));
  put("[ABCD12345].iso", "not an image");
  put("A [x]B[y]  [z] C.iso", "");
  put("Open [bracket.cso", "");

  struct Case {
    const char* name;
    const char* title;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"Game [ABCD12345].zso", "Game", "ABCD12345"},
      {"My Game (USA) [ABCD12345] [Rev 2].iso", "My Game (USA)", "ABCD12345"},
      {"[ABCD12345].iso", "Untitled", "ABCD12345"},
      {"A [x]B[y]  [z] C.iso", "A B C", std::nullopt},
      {"Open [bracket.cso", "Open [bracket", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameInfo info = game_info(lib() / c.name);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.game_id, c.id);
  }
}

// Only regular files with a game extension, or links to such files, are listed. The folder named
// d.iso, the dangling link, the text file and the names whose extension does not count are all
// skipped.
TEST_F(LibraryDir, ScanListsGameFilesInOrder) {
  put("b.ISO", "bb");
  put("A.cso", "a");
  put("c.txt", "");
  put(".iso", "");
  put("._Game.iso", "");
  put("Game.iso.", "");
  fs::create_directories(lib() / "d.iso");
  put("target.bin", "xyz");
  fs::create_symlink(lib() / "target.bin", lib() / "link.zso");
  fs::create_symlink(lib() / "gone.bin", lib() / "dangling.iso");

  auto entries = scan_library(dir() + "/");
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"._Game.iso", "A.cso", "b.ISO", "link.zso"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].path, dir() + "/b.ISO");  // the trailing "/" is not doubled
  // Unlike extension(), the entry's ext is lower-case and has no dot.
  EXPECT_EQ(entries[2].ext, "iso");
  EXPECT_EQ(entries[2].size, 2u);
  EXPECT_EQ(entries[3].size, 3u);  // a link counts as what it points to
  // An entry converts to JSON with "name" as its first key.
  EXPECT_EQ(json::value_from(entries[1]).as_object().begin()->key(), "name");
}

TEST_F(LibraryDir, ScanOrdersByLowerCasedCodePoints) {
  // Upper-case letters sort as lower-case ones, ASCII or not; a letter beyond ASCII comes
  // after every ASCII one.
  for (const char* name : {"\xc3\x89"
                           "clair.iso",
                           "eclair2.iso", "ZZ.iso", "zebra.iso", "\xc3\x84rger.iso",
                           "\xc3\xa4rger2.iso", "\xc3\x84rger ZZ.iso"}) {
    put(name, "");
  }
  std::vector<std::string> names;
  for (const auto& e : scan_library(dir())) names.push_back(e.name);
  // "ZZ.iso" compares as "zz.iso" and so follows "zebra.iso".
  EXPECT_EQ(names,
            (std::vector<std::string>{"eclair2.iso", "zebra.iso", "ZZ.iso", "\xc3\x84rger ZZ.iso",
                                      "\xc3\x84rger.iso", "\xc3\xa4rger2.iso",
                                      "\xc3\x89"
                                      "clair.iso"}));
}

TEST_F(LibraryDir, LargeFolderListsEveryGameInOrder) {
  // Enough files that their status is read by several threads: the listing must come out
  // whole, in order, with each file's own size.
  std::map<std::string, std::uint64_t> games;  // lower-cased name -> size
  std::map<std::string, std::string> spelled;  // lower-cased name -> name
  for (int i = 0; i < 1500; ++i) {
    char name[32];
    // 7919 shares no factor with 1500, so n takes each value from 0 to 1499 exactly once. The
    // names are therefore unique but not created in sorted order.
    int n = (i * 7919) % 1500;
    std::snprintf(name, sizeof name, "%s %04d.%s", i % 2 ? "Game" : "game", n,
                  i % 5 == 0 ? "txt"
                  : i % 3    ? "iso"
                             : "CSO");
    // Sizes 0 to 12 vary from file to file, so any entry given another file's status would show
    // the wrong size.
    std::uint64_t size = static_cast<std::uint64_t>(i % 13);
    put(name, std::string(size, 'x'));
    // Every fifth file is .txt and must not be listed.
    if (i % 5 == 0) continue;
    std::string key = name;
    // The map sorts by lower-cased bytes, which matches the scan's order for these ASCII names
    // that mix "Game" and "game".
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    games[key] = size;
    spelled[key] = name;
  }
  auto entries = scan_library(dir());
  ASSERT_EQ(entries.size(), games.size());
  auto want = spelled.begin();
  for (const LibraryEntry& e : entries) {
    ASSERT_EQ(e.name, want->second);
    EXPECT_EQ(e.size, games[want->first]) << e.name;
    ++want;
  }
}

TEST_F(LibraryDir, ScanOfAMissingFolderOrAFileFails) {
  for (std::string path : {dir() + "/nope", (tmp_ / "file").string()}) {
    // The file is written before each pass, so the second path exists as a regular file when it is
    // scanned.
    test::write_file(tmp_ / "file", "");
    try {
      scan_library(path);
      ADD_FAILURE() << "no failure for " << path;
    } catch (const NotFound& e) {
      EXPECT_EQ(std::string(e.what()), "Library folder not found: " + path);
    }
  }
}

TEST_F(LibraryDir, CacheFileHasItsExactOneLineForm) {
  put("B [ABCD12345].zso", "12345", 1700000000);
  put("\xc3\xa9t\xc3\xa9.zso", "", 1700000001);
  scan_library(dir());
  EXPECT_EQ(cache_text(),
            R"({"B [ABCD12345].zso": {"sig": "5:1700000000", "title": "B", "game_id": )"
            R"("ABCD12345", "cso_problem": null}, "\u00e9t\u00e9.zso": {"sig": )"
            R"("0:1700000001", "title": "\u00e9t\u00e9", "game_id": null, "cso_problem": null}})");
}

TEST_F(LibraryDir, SecondScanOpensNoImage) {
  fs::path iso = put("a.iso", game_iso("Alpha Game", "ABCD12345"), 1650000000);
  fs::path cso = put("b.cso", test::make_cso(game_iso("Bravo Game", "ABCD12346")), 1650000000);
  auto first = scan_library(dir());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].title, "Alpha Game");
  EXPECT_EQ(first[1].title, "Bravo Game");

  // Same size, same modification time, different bytes: only a read would see the change.
  test::patch_file(iso, "Alpha", "Omega");
  // Writing moved the modification time, so it is set back to match the cached signature.
  test::set_mtime(iso, 1650000000);
  auto second = scan_library(dir());
  EXPECT_EQ(second[0].title, "Alpha Game");
  EXPECT_EQ(second[0].game_id, "ABCD12345");

  // A modification time one second on makes the scan read the file again.
  test::set_mtime(iso, 1650000001);
  EXPECT_EQ(scan_library(dir())[0].title, "Omega Game");

  // So does another size, even at the same time.
  std::string changed = test::make_cso(game_iso("Charlie Game", "ABCD12347"));
  // The padding ensures the size really differs, because the test relies on the size alone to make
  // the entry stale.
  if (changed.size() == fs::file_size(cso)) changed += "pad";
  test::write_file(cso, changed);
  test::set_mtime(cso, 1650000000);
  EXPECT_EQ(scan_library(dir())[1].title, "Charlie Game");
}

// The signature matches the 1-byte file at 1600000000, so the stored entry is used as is: its null
// game_id wins even though the name's bracket holds an id.
TEST_F(LibraryDir, CacheHitGivesStoredValues) {
  put("Name [ABCD12345].zso", "x", 1600000000);
  test::write_file(lib() / CACHE_NAME,
                   R"({"Name [ABCD12345].zso": {"sig": "1:1600000000", "title": "Stored", )"
                   R"("game_id": null, "cso_problem": null}})");
  auto entries = scan_library(dir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Stored");
  EXPECT_EQ(entries[0].game_id, std::nullopt);
}

// Each bad cache here, whether not an object, an entry that is a string, a stale sig, a missing or
// mistyped field, cut-off or undecodable text, or entries only for absent files, makes the file be
// read again. The rewritten cache then holds only the present file, so "gone.iso" is dropped.
TEST_F(LibraryDir, BadCachesAreReadAgainAndRewritten) {
  put("Game [ABCD12345].zso", "x", 1600000000);
  const std::string good = R"({"Game [ABCD12345].zso": {"sig": "1:1600000000", "title": "Game", )"
                           R"("game_id": "ABCD12345", "cso_problem": null}})";
  const char* bad[] = {
      R"(["Game [ABCD12345].zso"])",
      R"({"Game [ABCD12345].zso": "Stored"})",
      R"({"Game [ABCD12345].zso": {"sig": "1:1600000001", "title": "Old", "game_id": null}})",
      R"({"Game [ABCD12345].zso": {"sig": "1:1600000000", "title": "Old"}})",
      // No firmware check: written before there was one.
      R"({"Game [ABCD12345].zso": {"sig": "1:1600000000", "title": "Old", "game_id": null}})",
      R"({"Game [ABCD12345].zso": {"sig": "1:1600000000", "title": "Old", "game_id": null, )"
      R"("cso_problem": 5}})",
      R"({"Game [ABCD12345].zso": {"sig": "1:1600000000", "title": 5, "game_id": null}})",
      R"({"Game [ABCD12345].zso": {"sig": 5, "title": "Old", "game_id": null}})",
      R"({"Game [ABCD12345].zso": {"sig": "1:1600000000", )",
      "\xff\xfe",
      R"({"gone.iso": {"sig": "1:1", "title": "Gone", "game_id": null}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    test::write_file(lib() / CACHE_NAME, text);
    auto entries = scan_library(dir());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Game");
    EXPECT_EQ(cache_text(), good);
  }
}

TEST_F(LibraryDir, CacheThatCannotBeWrittenDoesNotFailTheScan) {
  put("Game.zso", "x");
  // A directory in the cache's place can be neither parsed nor replaced. The scan still reads the
  // game and leaves the directory as it was.
  fs::create_directories(lib() / CACHE_NAME);  // neither readable nor writable as a file
  auto entries = scan_library(dir());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Game");
  EXPECT_TRUE(fs::is_directory(lib() / CACHE_NAME));
}

// "Done [ABCD12345].zso" and "Plain.cso" already equal their suggested names; Plain's empty
// content gives title "Plain" and no id. Only x.ISO gets a proposal, and it keeps its upper-case
// extension.
TEST_F(LibraryDir, PlanOrganizeLeavesConventionalNamesOut) {
  put("Done [ABCD12345].zso", "");
  put("x.ISO", game_iso("New: Game", "ULUS10041"));
  put("Plain.cso", "");
  auto plan = plan_organize(dir());
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].path, dir() + "/x.ISO");
  EXPECT_EQ(plan[0].current, "x.ISO");
  EXPECT_EQ(plan[0].proposed, "New Game [ULUS10041].ISO");
}

// A 1 MiB tmpfs acts as a second volume, so the move has to copy and then delete. The copy keeps
// mode 0640 and the source's modification time.
TEST_F(LibraryDir, MoveAcrossVolumesCopiesThenDeletes) {
  test::TmpfsMount mount(tmp_ / "small", "1m");
  if (!mount.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";

  fs::path src = put("Game.iso", std::string(300 * 1024, 'g'), 1500000000);
  ::chmod(src.c_str(), 0640);
  fs::path dst = tmp_ / "small" / "lib" / "Game [ABCD12345].iso";
  fs::create_directories(dst.parent_path());
  move_file(src, dst);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(test::read_file(dst) == std::string(300 * 1024, 'g'));
  struct stat st;
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1500000000);

  // A copy that runs out of space leaves the source and no trace of the target.
  fs::path big = put("Big.iso", std::string(2 * 1024 * 1024, 'b'));
  fs::path big_dst = tmp_ / "small" / "lib" / "Big.iso";
  EXPECT_THROW(move_file(big, big_dst), Error);
  EXPECT_EQ(fs::file_size(big), 2u * 1024 * 1024);
  EXPECT_FALSE(fs::exists(big_dst));
  EXPECT_FALSE(fs::exists(tmp_ / "small" / "lib" / "Big.iso.tstmp"));
}

TEST_F(LibraryDir, MoveOfAMissingSourceIsNotFound) {
  fs::create_directories(lib());
  // A missing source fails before anything is created at the target.
  EXPECT_THROW(move_file(lib() / "gone.iso", lib() / "new.iso"), NotFound);
  EXPECT_FALSE(fs::exists(lib() / "new.iso"));
}

}  // namespace
}  // namespace tess::psp::library
