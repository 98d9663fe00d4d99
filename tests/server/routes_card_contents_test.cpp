// The card-contents routes through a real server: the listing, clean-up, removal and its
// refusals, and icons out of EBOOT.PBP files.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <map>

#include "platform/desktop_host.hpp"
#include "psp/volumes.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "support/cso_writer.hpp"
#include "support/fake_desktop_host.hpp"
#include "support/library_fixtures.hpp"
#include "support/pbp_builder.hpp"
#include "support/test_server.hpp"
#include "support/tree_snapshot.hpp"

namespace tess::server {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::TempDir;
using test::TestServer;
using test::write_file;

const std::string ICON = "\x89PNG\r\n\x1a\n homebrew icon";

std::string encoded(const std::string& s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

using test::tree_snapshot;

class CardContentsRoutes : public ::testing::Test {
 protected:
  CardContentsRoutes() {
    const fs::path work = tmp_ / "work";
    write_file(card() / "ISO" / "b.iso", test::make_game_iso(work, "Beta", "ULUS00002"));
    write_file(card() / "ISO" / "a.cso",
               test::make_cso(test::make_game_iso(work, "alpha", "ULUS00001")));
    write_file(card() / "PSP" / "GAME" / "HB" / "EBOOT.PBP",
               test::game_pbp("Homebrew", "NPUZ00001", ICON));
    write_file(card() / "PSP" / "GAME" / "OLD" / "EBOOT.PBP", "not a pbp");
    write_file(card() / "._b.iso", "appledouble");
    write_file(card() / "ISO" / "c.iso.tstmp", "half a copy");
    write_file(card() / "ISO" / "notes.txt", "notes");
    write_file(tmp_ / "outside" / "x.iso", "outside");
    fs::create_symlink(tmp_ / "outside" / "x.iso", card() / "ISO" / "link.iso");
  }

  fs::path card() const { return tmp_ / "card"; }
  std::string at(const std::string& rel) const { return (card() / rel).string(); }
  test::HttpResponse get_card(const std::string& card) const {
    return server_.get("/api/card?card=" + encoded(card));
  }

  // The card folder lies on this machine's disk: the host here counts that as a card's.
  test::OffSystemDiskHost host_;
  TempDir tmp_;
  TestServer server_;
};

TEST_F(CardContentsRoutes, ListsGamesAndProblems) {
  auto r = get_card(card().string());
  ASSERT_EQ(r.status, 200u) << r.body;
  json::object o = r.json().as_object();
  EXPECT_EQ(o["card"], json::value(card().string()));
  // The host's own account of the folder's file system (a folder on this machine's disk).
  const platform::DesktopHost& host = platform::desktop_host();
  auto [total, free] = psp::volumes::detail::space(host, card().string());
  std::optional<std::string> fs_name = host.fs_name(card().string());
  ASSERT_TRUE(total && free);
  EXPECT_EQ(o["total"], json::value(*total));
  EXPECT_LE(o["free"].to_number<std::uint64_t>(), *total);
  EXPECT_EQ(o["fs"], fs_name ? json::value(*fs_name) : json::value(nullptr));
  std::vector<std::string> names;
  for (const json::value& g : o["games"].as_array()) {
    names.emplace_back(g.at("name").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.cso", "b.iso", "HB", "OLD"}));
  json::value beta = {{"path", at("ISO/b.iso")},
                      {"name", "b.iso"},
                      {"size", fs::file_size(card() / "ISO" / "b.iso")},
                      {"kind", "iso"},
                      {"title", "Beta"},
                      {"game_id", "ULUS00002"},
                      {"id", at("ISO/b.iso")}};
  EXPECT_EQ(o["games"].as_array()[1], beta);
  json::value old = o["games"].as_array()[3];
  EXPECT_EQ(old.at("kind"), json::value("eboot"));
  EXPECT_TRUE(old.at("title").is_null());
  EXPECT_TRUE(old.at("game_id").is_null());
  std::map<std::string, std::string> kinds;
  for (const json::value& p : o["problems"].as_array()) {
    kinds[std::string(p.at("path").as_string())] = p.at("kind").as_string();
    EXPECT_EQ(p.as_object().size(), 4u);
  }
  std::map<std::string, std::string> want = {{at("._b.iso"), "macos"},
                                             {at("ISO/c.iso.tstmp"), "temp"}};
  // A folder on a disk of another file system than FAT is no card the console reads.
  if (psp::volumes::detail::warn_fs(fs_name)) want[card().string()] = "filesystem";
  EXPECT_EQ(kinds, want);

  // The same card with a trailing "/": the same games.
  auto slash = get_card(card().string() + "/");
  ASSERT_EQ(slash.status, 200u);
  EXPECT_EQ(slash.json().at("games"), o["games"]);
}

TEST_F(CardContentsRoutes, MissingCard) {
  auto none = server_.get("/api/card");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.json(), json::value({{"error", "no card selected"}}));
  std::string missing = (tmp_ / "no such card").string();
  auto r = get_card(missing);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), json::value({{"error", "Card path not found: " + missing}}));
  auto clean = server_.post("/api/card/clean", {{"card", missing}});
  EXPECT_EQ(clean.status, 400u);
  EXPECT_EQ(clean.json(), json::value({{"error", "Card path not found: " + missing}}));
  auto remove = server_.post("/api/card/remove",
                             {{"card", missing}, {"paths", json::array{missing + "/ISO/b.iso"}}});
  EXPECT_EQ(remove.status, 400u);
  EXPECT_EQ(remove.json(), json::value({{"error", "Card path not found: " + missing}}));
}

TEST_F(CardContentsRoutes, CleanRemovesLeftovers) {
  auto r = server_.post("/api/card/clean", {{"card", card().string()}});
  ASSERT_EQ(r.status, 200u) << r.body;
  json::value want = {{"removed", json::array{at("._b.iso"), at("ISO/c.iso.tstmp")}},
                      {"freed", 11 + 11}};
  json::value got = r.json();
  json::array& removed = got.as_object()["removed"].as_array();
  std::sort(removed.begin(), removed.end(), [](const json::value& a, const json::value& b) {
    return a.as_string() < b.as_string();
  });
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(card() / "._b.iso"));
  EXPECT_FALSE(fs::exists(card() / "ISO" / "c.iso.tstmp"));
  EXPECT_TRUE(fs::exists(card() / "ISO" / "b.iso"));
  EXPECT_EQ(server_.post("/api/card/clean", json::object{}).status, 400u);
}

TEST_F(CardContentsRoutes, RemoveGames) {
  std::uint64_t size = fs::file_size(card() / "ISO" / "b.iso") +
                       fs::file_size(card() / "PSP" / "GAME" / "HB" / "EBOOT.PBP");
  auto r = server_.post(
      "/api/card/remove",
      {{"card", card().string()}, {"paths", json::array{at("ISO/b.iso"), at("PSP/GAME/HB")}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.json(), json::value({{"removed", json::array{at("ISO/b.iso"), at("PSP/GAME/HB")}},
                                   {"freed", size}}));
  EXPECT_FALSE(fs::exists(card() / "ISO" / "b.iso"));
  EXPECT_FALSE(fs::exists(card() / "PSP" / "GAME" / "HB"));
  auto listed = get_card(card().string()).json();
  EXPECT_EQ(listed.at("games").as_array().size(), 2u);
}

TEST_F(CardContentsRoutes, RemoveRefusesAndRemovesNothing) {
  const auto before = tree_snapshot(tmp_.path());
  const std::string c = card().string();
  struct Case {
    json::value body;
    std::string error;
  };
  const Case cases[] = {
      {{{"card", c}, {"paths", json::array{(tmp_ / "outside" / "x.iso").string()}}},
       "Not a game on this card: " + (tmp_ / "outside" / "x.iso").string()},
      {{{"card", c}, {"paths", json::array{at("ISO/b.iso"), c + "/ISO/../ISO/a.cso"}}},
       "Not a game on this card: " + c + "/ISO/../ISO/a.cso"},
      {{{"card", c}, {"paths", json::array{at("ISO/link.iso")}}},
       "Not a game on this card: " + at("ISO/link.iso")},
      {{{"card", c}, {"paths", json::array{at("ISO/b.iso"), at("ISO/notes.txt")}}},
       "Not a game on this card: " + at("ISO/notes.txt")},
      {{{"card", c}, {"paths", json::array{at("PSP/GAME")}}},
       "Not a game on this card: " + at("PSP/GAME")},
      {{{"card", c}, {"paths", json::array{at("ISO/b.iso"), 7}}}, "Not a game on this card: 7"},
      {{{"card", c}, {"paths", json::array{}}}, "no games selected"},
      {{{"card", c}}, "no games selected"},
      {{{"card", c}, {"paths", at("ISO/b.iso")}}, "paths is not a list"},
      {{{"paths", json::array{at("ISO/b.iso")}}}, "no card selected"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(json::serialize(k.body));
    auto r = server_.post("/api/card/remove", k.body);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), json::value({{"error", k.error}}));
  }
  EXPECT_EQ(tree_snapshot(tmp_.path()), before);
}

// Two names that differ only in bytes that are not UTF-8 are shown alike; each game's id
// names its own file, and the shown path, naming both, removes neither.
TEST_F(CardContentsRoutes, RemoveTakesExactIdsAndRefusesAPathNamingTwoFiles) {
  const std::string raw = "bad\xFF\xFE.iso";
  const std::string shown = "bad\xEF\xBF\xBD\xEF\xBF\xBD.iso";
  const std::string iso = test::make_game_iso(tmp_ / "work", "Bad", "ULUS00009");
  write_file(card() / "ISO" / raw, iso);
  write_file(card() / "ISO" / shown, iso);
  std::map<std::string, std::string> ids;  // id -> path as shown
  const json::value listed = get_card(card().string()).json();
  for (const json::value& g : listed.at("games").as_array()) {
    ids[std::string(g.at("id").as_string())] = g.at("path").as_string();
  }
  ASSERT_EQ(ids.count(at("ISO/bad%FF%FE.iso")), 1u);
  ASSERT_EQ(ids.count(at("ISO/" + shown)), 1u);
  EXPECT_EQ(ids[at("ISO/bad%FF%FE.iso")], at("ISO/" + shown));

  const auto before = tree_snapshot(tmp_.path());
  auto r = server_.post("/api/card/remove",
                        {{"card", card().string()}, {"paths", json::array{at("ISO/" + shown)}}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json(), json::value({{"error", "This path names more than one file on the card: " +
                                                 at("ISO/" + shown)}}));
  for (const char* bad_id : {"%FF", "%0"}) {
    r = server_.post("/api/card/remove",
                     {{"card", card().string()}, {"ids", json::array{at("ISO/bad") + bad_id}}});
    EXPECT_EQ(r.status, 400u) << bad_id;
  }
  EXPECT_EQ(tree_snapshot(tmp_.path()), before);

  r = server_.post("/api/card/remove",
                   {{"card", card().string()}, {"ids", json::array{at("ISO/bad%FF%FE.iso")}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(fs::exists(card() / "ISO" / raw));
  EXPECT_TRUE(fs::exists(card() / "ISO" / shown));
  // Alone now, the shown path names one file.
  r = server_.post("/api/card/remove",
                   {{"card", card().string()}, {"paths", json::array{at("ISO/" + shown)}}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_FALSE(fs::exists(card() / "ISO" / shown));
}

// A game that a running job writes (it holds the game's folder or a file in it) is not
// removed: 409 with the writer's message, and nothing is removed, the other game named
// included.
TEST_F(CardContentsRoutes, RemoveRefusesWhatARunningJobWrites) {
  const auto before = tree_snapshot(tmp_.path());
  const std::pair<fs::path, std::string> cases[] = {
      {card() / "PSP" / "GAME" / "HB" / "EBOOT.PBP", "HB"}, {card() / "ISO" / "b.iso", "b.iso"}};
  for (const auto& [held, game] : cases) {
    SCOPED_TRACE(held.string());
    psp::writers::Claim claim = psp::writers::claim(held);
    auto r =
        server_.post("/api/card/remove",
                     {{"card", card().string()},
                      {"paths", json::array{at("ISO/a.cso"), at("PSP/GAME/HB"), at("ISO/b.iso")}}});
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.json(), json::value({{"error", game + " is being written by another job"}}));
    EXPECT_EQ(tree_snapshot(tmp_.path()), before);
  }
}

// Views of a card may be shared and kept for a moment, but never outlast a change: one made
// through this server, a job that ended, or a game folder that changed. The folders' times
// are set in the past, so that a kept view would be served if the change went unseen.
TEST_F(CardContentsRoutes, AKeptViewNeverOutlastsAChange) {
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto settle = [&] {
    for (const char* rel : {"", "ISO", "PSP", "PSP/GAME"}) fs::last_write_time(card() / rel, past);
  };
  auto titles = [&] {
    std::vector<std::string> out;
    const json::value listed = get_card(card().string()).json();
    for (const json::value& g : listed.at("games").as_array()) {
      out.emplace_back(g.at("title").is_string() ? g.at("title").as_string() : "-");
    }
    return out;
  };
  settle();
  ASSERT_EQ(titles(), (std::vector<std::string>{"alpha", "Beta", "Homebrew", "-"}));

  // A job ends that rewrote a game in place (no folder of the card changed).
  write_file(card() / "ISO" / "b.iso", test::make_game_iso(tmp_ / "work2", "Gamma", "ULUS00003"));
  settle();
  auto job = new_job("transfer");
  start(job, [](Job&) { return json::value(nullptr); });
  server_.wait_job(job->snapshot().id);
  EXPECT_EQ(titles(), (std::vector<std::string>{"alpha", "Gamma", "Homebrew", "-"}));

  // A removal through this server.
  ASSERT_EQ(server_
                .post("/api/card/remove",
                      {{"card", card().string()}, {"paths", json::array{at("ISO/a.cso")}}})
                .status,
            200u);
  settle();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Gamma", "Homebrew", "-"}));

  // A game put on the card by something else: its folder changed.
  write_file(card() / "ISO" / "z.iso", test::make_game_iso(tmp_ / "work3", "Zeta", "ULUS00004"));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Gamma", "Homebrew", "-", "Zeta"}));
}

TEST_F(CardContentsRoutes, IconsOutOfPbpFiles) {
  for (const std::string& path : {at("PSP/GAME/HB"), at("PSP/GAME/HB/EBOOT.PBP")}) {
    SCOPED_TRACE(path);
    auto r = server_.get("/api/icon?path=" + encoded(path));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.body, ICON);
  }
  for (const std::string& path : {at("PSP/GAME/OLD"), at("PSP/GAME/NONE"), at("PSP/GAME")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(server_.get("/api/icon?path=" + encoded(path)).status, 404u);
  }
}

// What the routes that delete or fill take for a card, with the machine's own host: a card's
// mount, or for clean-up and removal a folder with the PSP layout on a card's disk; never the
// system's disk, the home folder, a relative path or a path through a link.
TEST(CardRoutesTakeOnlyACard, RefusalsAndAcceptances) {
  TempDir tmp;
  TestServer server;
  const fs::path card = tmp / "CARD";
  test::TmpfsMount mount(card, "8m");
  if (!mount.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path home = server.home();
  for (const fs::path& dir : {home, tmp.path(), card, card / "inner"}) {
    write_file(dir / "ISO" / "._leftover", "x");
  }
  fs::create_symlink(card, tmp / "LINK");
  const std::string system = " lies on the disk of the system or of the home folder, not on a card";
  struct Case {
    std::string card;
    std::string clean;  // the error of clean-up, or "" when it runs
    std::string check;  // the error of the check, or "" when it runs
  };
  const Case cases[] = {
      {home.string(), home.string() + system, home.string() + system},
      {"/", "/" + system, "/" + system},
      {tmp.path().string(), tmp.path().string() + system, tmp.path().string() + system},
      {".", "A card is named by its full path, not .", "A card is named by its full path, not ."},
      {(tmp / "LINK").string(),
       (tmp / "LINK").string() +
           " leads through a symbolic link or \".\" names: choose the card itself",
       (tmp / "LINK").string() +
           " leads through a symbolic link or \".\" names: choose the card itself"},
      {(card / "inner").string(), "",
       (card / "inner").string() +
           " is not a card: the check works only on the root of a mounted card"},
      {card.string(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    auto clean = server.post("/api/card/clean", {{"card", c.card}});
    if (c.clean.empty()) {
      EXPECT_EQ(clean.status, 200u) << clean.body;
      EXPECT_FALSE(fs::exists(fs::path(c.card) / "ISO" / "._leftover"));
    } else {
      EXPECT_EQ(clean.status, 400u);
      EXPECT_EQ(clean.json(), json::value({{"error", c.clean}}));
    }
    auto remove = server.post("/api/card/remove",
                              {{"card", c.card}, {"paths", json::array{c.card + "/ISO/x.iso"}}});
    EXPECT_EQ(remove.status, 400u);
    if (!c.clean.empty()) {
      EXPECT_EQ(remove.json(), json::value({{"error", c.clean}}));
    }
    auto check = server.post("/api/card/check", {{"card", c.card}, {"mode", "speed"}});
    if (c.check.empty()) {
      ASSERT_EQ(check.status, 200u) << check.body;
      json::value job = server.wait_job(std::string(check.json().at("job_id").as_string()));
      EXPECT_EQ(job.at("status"), "done") << json::serialize(job);
    } else {
      EXPECT_EQ(check.status, 400u);
      EXPECT_EQ(check.json(), json::value({{"error", c.check}}));
    }
  }
  for (const fs::path& dir : {home, tmp.path()}) {
    EXPECT_TRUE(fs::exists(dir / "ISO" / "._leftover")) << dir;
  }
  EXPECT_FALSE(fs::exists(home / "TESSARINE-CHECK"));
}

}  // namespace
}  // namespace tess::server
