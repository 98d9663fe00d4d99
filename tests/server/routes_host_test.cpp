// What the host offers, the folder browser, and the card routes over a host of the test's
// own, through a real server.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "support/fake_desktop_host.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::FakeDesktopHost;
using test::TempDir;
using test::TestServer;

// Percent-encodes each byte except letters, digits and "/ - _ .", as "%" and two upper-case hex
// digits, so "my game.iso" becomes "my%20game.iso". "~" is encoded too, as "%7E", so any test that
// passes "~" through this helper relies on the server decoding the query before it expands home.
std::string escape_query(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    // The cast to unsigned char in the loop keeps std::isalnum defined for bytes of 0x80 and
    // above.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Four bytes hold "%XX" and the terminating NUL. For a byte of 0xC3 the snprintf call writes
      // "%C3".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The server queries the host on each request and does not keep the first answer, so changing the
// fake's fields after the server has started changes the next body. The exact text also fixes the
// member order and the spacing.
TEST(HostRoute, SaysWhatTheHostOffers) {
  FakeDesktopHost host;
  // The fake host is installed before the server is built, so the server sees the fake from its
  // first request.
  platform::ScopedDesktopHost use(host);
  TestServer server;
  auto r = server.get("/api/host");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"os": "linux", "native_choosers": false, "eject": "udisksctl"})");
  host.os = "macos";
  host.native = true;
  // With no eject tool, "eject" is written as JSON null and not left out.
  host.tool = std::nullopt;
  EXPECT_EQ(server.get("/api/host").body,
            R"({"os": "macos", "native_choosers": true, "eject": null})");
}

// With no fake installed, only the OS name can be checked exactly. native_choosers depends on the
// machine, so only its type is checked.
TEST(HostRoute, TheBuiltInHostAnswersToo) {
  TestServer server;
  json::value v = server.get("/api/host").json();
  EXPECT_EQ(v.at("os"), json::value(platform::desktop_host().os_name()));
  EXPECT_TRUE(v.at("native_choosers").is_bool());
}

// Builds a tree that covers the sorting and filtering cases: folders in mixed case, dot-named
// entries, a file name with a space, a symlink to a folder and a dangling symlink. Members are
// built in declaration order, so the fake host is installed before the server is made and the
// temporary folder exists before the constructor body fills it.
class BrowseRoute : public ::testing::Test {
 protected:
  BrowseRoute() {
    fs::create_directories(dir_ / "games/PSP");
    fs::create_directories(dir_ / "Zebra");
    fs::create_directories(dir_ / "apple");
    fs::create_directories(dir_ / ".hidden-folder");
    // The 1234-byte and 2-byte files let the listing check the real sizes.
    test::write_file(dir_ / "b.iso", std::string(1234, 'x'));
    test::write_file(dir_ / "A.cso", "xy");
    test::write_file(dir_ / ".hidden", "");
    test::write_file(dir_ / "my game.iso", "");
    // "linked" points at a real folder, so the listing must show it as a folder.
    fs::create_directory_symlink(dir_ / "games", dir_ / "linked");
    // "broken" points at nothing, so it is listed as a non-folder with a null size.
    fs::create_symlink(dir_ / "nowhere", dir_ / "broken");
  }
  // Uses EXPECT and not ASSERT on the status, so a bad answer is reported and the test still gets
  // a value to go on with.
  json::value browse(const std::string& path) {
    auto r = server_.get("/api/browse?path=" + escape_query(path));
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json();
  }

  FakeDesktopHost host_;
  platform::ScopedDesktopHost use_{host_};
  TempDir dir_;
  TestServer server_;
};

// Folders come before files and each group is ordered by name without regard to case: "linked"
// comes before "Zebra", where plain byte order would put "Zebra" first. Dot-named entries are left
// out. A size of 0 for the empty file is kept apart from the null size of the dangling link.
TEST_F(BrowseRoute, ListsFoldersFirstThenByNameWithoutHiddenOnes) {
  const std::string d = dir_.path().string();
  json::value v = browse(d);
  EXPECT_EQ(v.at("path"), json::value(d));
  EXPECT_EQ(v.at("parent"), json::value(dir_.path().parent_path().string()));
  EXPECT_EQ(v.at("entries"), json::parse(R"([
    {"name": "apple", "path": ")" + d + R"(/apple", "dir": true, "size": null},
    {"name": "games", "path": ")" + d + R"(/games", "dir": true, "size": null},
    {"name": "linked", "path": ")" + d + R"(/linked", "dir": true, "size": null},
    {"name": "Zebra", "path": ")" + d + R"(/Zebra", "dir": true, "size": null},
    {"name": "A.cso", "path": ")" + d + R"(/A.cso", "dir": false, "size": 2},
    {"name": "b.iso", "path": ")" + d + R"(/b.iso", "dir": false, "size": 1234},
    {"name": "broken", "path": ")" + d + R"(/broken", "dir": false, "size": null},
    {"name": "my game.iso", "path": ")" + d +
                                         R"(/my game.iso", "dir": false, "size": 0}])"));
  // Members in the order the client reads them.
  std::string body = server_.get("/api/browse?path=" + escape_query(d)).body;
  // Member order is checked on the raw text, using the first place each key appears. The parsed
  // comparison above is not used for this.
  EXPECT_LT(body.find("\"path\""), body.find("\"parent\""));
  EXPECT_LT(body.find("\"parent\""), body.find("\"entries\""));
  EXPECT_LT(body.find("\"entries\""), body.find("\"places\""));
}

// Paths are answered in their plain form: a trailing "/" is dropped, "//" is collapsed and "." and
// ".." are resolved, so "//games/./PSP/.." answers ".../games".
TEST_F(BrowseRoute, PathsInTheirPlainForm) {
  const std::string d = dir_.path().string();
  EXPECT_EQ(browse(d + "/games/").at("path"), json::value(d + "/games"));
  EXPECT_EQ(browse(d + "//games/./PSP/..").at("path"), json::value(d + "/games"));
  // A file answers its folder.
  EXPECT_EQ(browse(d + "/b.iso").at("path"), json::value(d));
  // At the root the parent is null.
  json::value root = browse("/");
  EXPECT_EQ(root.at("path"), json::value("/"));
  EXPECT_TRUE(root.at("parent").is_null());
  // Each root entry's path is "/" plus its name, with no doubled slash.
  for (const auto& e : root.at("entries").as_array()) {
    EXPECT_EQ(e.at("path"), json::value("/" + std::string(e.at("name").as_string())));
  }
}

// A missing path, an empty path and "~" all answer the server's home folder.
TEST_F(BrowseRoute, HomeWhenNoPathIsGiven) {
  const std::string home = server_.home().string();
  for (const char* target : {"/api/browse", "/api/browse?path=", "/api/browse?path=~"}) {
    auto r = server_.get(target);
    ASSERT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.json().at("path"), json::value(home)) << target;
  }
  fs::create_directories(server_.home() / "Games");
  // Through browse() the "~" arrives encoded as "%7E", and it must still be expanded to home.
  EXPECT_EQ(browse("~/Games").at("path"), json::value(home + "/Games"));
}

// A folder that does not exist, a relative path and a path that runs through a file are all
// refused. The message echoes the path exactly as it was sent.
TEST_F(BrowseRoute, MissingOrRelativeFolderIs400) {
  for (std::string path : {(dir_ / "absent").string(), std::string("relative/folder"),
                           (dir_ / "b.iso/inside").string()}) {
    auto r = server_.get("/api/browse?path=" + escape_query(path));
    EXPECT_EQ(r.status, 400u) << path;
    EXPECT_EQ(r.json(), (json::value{{"error", "Folder not found: " + path}}));
  }
}

// Places start with Home, followed by each mounted card under its folder name. Once a library is
// saved it is placed second, so the list grows to three entries.
TEST_F(BrowseRoute, PlacesAreHomeTheLibraryAndTheCards) {
  host_.add((dir_ / "games").string(), {.device = 7});
  json::value v = browse(dir_.path().string());
  const std::string home = server_.home().string();
  EXPECT_EQ(v.at("places"), json::parse(R"([{"name": "Home", "path": ")" + home +
                                        R"("}, {"name": "games", "path": ")" +
                                        (dir_ / "games").string() + R"("}])"));
  // The library is saved with a trailing "/", and the place path given back has none.
  auto saved = server_.post("/api/config", {{"library_dir", (dir_ / "Zebra").string() + "/"}});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  v = browse(dir_.path().string());
  EXPECT_EQ(v.at("places").as_array().size(), 3u);
  EXPECT_EQ(v.at("places").at(1),
            (json::value{{"name", "Library"}, {"path", (dir_ / "Zebra").string()}}));
}

// Reuses the browse fixture's tree, fake host and server, and only adds a helper for the path-info
// route.
class PathInfoRoute : public BrowseRoute {
 protected:
  json::value info(const std::string& path) {
    auto r = server_.get("/api/path-info?path=" + escape_query(path));
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json();
  }
};

// The new script gets owner_all, so it reports as executable. b.iso is limited to owner read and
// write, so it does not.
TEST_F(PathInfoRoute, SaysWhatIsThere) {
  fs::permissions(test::write_file(dir_ / "tool", "#!/bin/sh\n"), fs::perms::owner_all);
  fs::permissions(dir_ / "b.iso", fs::perms::owner_read | fs::perms::owner_write);
  const std::string d = dir_.path().string();
  struct Case {
    std::string asked, path;
    bool exists;
    json::value kind;
    bool executable;
  };
  // Each case pairs the path that is asked with the plain path that is expected back. Kind is null
  // whenever the path does not exist. A symlinked folder keeps its own path but reports "folder",
  // and the dangling link counts as missing. Volume stays null because the fixture adds no card.
  for (const Case& c : std::vector<Case>{
           {d + "/games", d + "/games", true, "folder", false},
           {d + "/games/PSP/", d + "/games/PSP", true, "folder", false},
           {d + "//games/./PSP/..", d + "/games", true, "folder", false},
           {d + "/linked", d + "/linked", true, "folder", false},
           {d + "/b.iso", d + "/b.iso", true, "file", false},
           {d + "/tool", d + "/tool", true, "file", true},
           {d + "/games/missing", d + "/games/missing", false, nullptr, false},
           {d + "/b.iso/inside", d + "/b.iso/inside", false, nullptr, false},
           {d + "/broken", d + "/broken", false, nullptr, false},
           {"/dev/null", "/dev/null", true, "other", false},
       }) {
    SCOPED_TRACE(c.asked);
    json::value v = info(c.asked);
    EXPECT_EQ(v, (json::value{{"path", c.path},
                              {"exists", c.exists},
                              {"kind", c.kind},
                              {"executable", c.executable},
                              {"volume", nullptr}}));
  }
  // "~" is home; what follows is looked up there.
  EXPECT_EQ(info("~").at("path"), json::value(server_.home().string()));
  // "~" alone resolves to home, which is a folder.
  EXPECT_EQ(info("~").at("kind"), "folder");
  EXPECT_EQ(info("~/nothing").at("path"), json::value((server_.home() / "nothing").string()));
  // A NUL would cut the name short: nothing is there, whatever the part before it names.
  auto nul = server_.get("/api/path-info?path=" + escape_query(d + "/games") + "%00x");
  EXPECT_EQ(nul.json().at("exists"), false);
}

// The card is reported for its mount folder, for folders below it, for a missing path below it and
// for a path reached through the "linked" symlink.
TEST_F(PathInfoRoute, NamesTheMountedCardThatHoldsThePath) {
  host_.add((dir_ / "games").string(), {.device = 7});
  const json::value card{{"name", "games"}, {"path", (dir_ / "games").string()}};
  for (const fs::path& p :
       {dir_ / "games", dir_ / "games/PSP", dir_ / "games/PSP/missing", dir_ / "linked/PSP"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(info(p.string()).at("volume"), card);
  }
  // A sibling whose name only begins like the card's is not on it.
  fs::create_directories(dir_ / "games2");
  // "games2" begins with the same text as "games", and it must still not count as being on the
  // card.
  EXPECT_EQ(info((dir_ / "games2").string()).at("volume"), nullptr);
  // The folder that holds the mount is not on the card either.
  EXPECT_EQ(info(dir_.path().string()).at("volume"), nullptr);
}

// A missing or empty path gives "no path given". A relative path, or a tilde followed by a name,
// gives "Not a full path:" with the value exactly as it was sent.
TEST_F(PathInfoRoute, NoPathOrARelativeOneIs400) {
  struct Case {
    std::string target, error;
  };
  for (const Case& c :
       std::vector<Case>{{"/api/path-info", "no path given"},
                         {"/api/path-info?path=", "no path given"},
                         {"/api/path-info?path=games/PSP", "Not a full path: games/PSP"},
                         {"/api/path-info?path=~ann/x", "Not a full path: ~ann/x"}}) {
    SCOPED_TRACE(c.target);
    auto r = server_.get(c.target);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json(), (json::value{{"error", c.error}}));
  }
}

// The card routes ask the host for everything.
TEST(CardRoutesOnAnyHost, VolumesEjectAndChoosers) {
  // The fake host gets two mounts, each with its own file-system name, before the server is
  // started.
  FakeDesktopHost host;
  platform::ScopedDesktopHost use(host);
  host.add("/media/ann/PSP CARD");
  host.fs_names["/media/ann/PSP CARD"] = "FAT32";
  host.add("/media/ann/BACKUP");
  host.fs_names["/media/ann/BACKUP"] = "ext4";
  TestServer server;

  auto r = server.get("/api/volumes");
  EXPECT_EQ(r.status, 200u);
  // Volumes are listed by name, so BACKUP comes first. warn_fs is true for ext4 and false for
  // FAT32. Neither mount is taken as a PSP card.
  EXPECT_EQ(r.body, R"({"volumes": [{"name": "BACKUP", "path": "/media/ann/BACKUP", "fs": "ext4", )"
                    R"("total": 51200, "free": 20480, "is_psp_card": false, "warn_fs": true}, )"
                    R"({"name": "PSP CARD", "path": "/media/ann/PSP CARD", "fs": "FAT32", )"
                    R"("total": 51200, "free": 20480, "is_psp_card": false, "warn_fs": false}]})");

  r = server.post("/api/eject", {{"card", "/media/ann/PSP CARD"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok": true, "message": "Ejected \u2014 safe to remove."})");
  // When the host reports a failed eject, the route answers 400 with ok set to false.
  host.eject_answer = {false,
                       "target is busy — close any window or program using the card, "
                       "then try again"};
  r = server.post("/api/eject", {{"card", "/media/ann/PSP CARD"}});
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json().at("ok"), false);

  // With native choosers off, the body holds a null path, yet the host's call record still shows
  // that choose_folder was called with a default prompt.
  r = server.post("/api/choose-folder", json::object());
  EXPECT_EQ(r.body, R"({"path": null})");
  host.native = true;
  host.chosen = "/home/ann/Games";
  r = server.post("/api/choose-file", {{"prompt", "Converter"}});
  EXPECT_EQ(r.body, R"({"path": "/home/ann/Games"})");
  // The host records its calls in order: both eject attempts, then each chooser with its prompt.
  EXPECT_EQ(host.calls(),
            (std::vector<std::string>{"eject /media/ann/PSP CARD", "eject /media/ann/PSP CARD",
                                      "choose_folder Select a folder", "choose_file Converter"}));
}

}  // namespace
}  // namespace tess::server
