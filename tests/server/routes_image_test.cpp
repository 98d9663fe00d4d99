/*
 * Checks the icon route against image files that are built once for the whole suite: an ISO
 * holding an icon under a name with a space, a plus sign and a non-ASCII letter, an ISO with no
 * icon, a CSO of the first ISO, and a CSO whose icon sector is damaged. Requests that reach an
 * icon must return its exact bytes as PNG, with length and cache headers. Requests that name
 * nothing usable get a plain HTML 404. A read that fails partway gives a JSON 500.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>

#include "support/cso_writer.hpp"
#include "support/iso_builder.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;

// Eight PNG signature bytes followed by 5000 filler bytes, so the tests can compare the body and
// content-length byte for byte.
const std::string ICON = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p');

class IconRoute : public ::testing::Test {
 protected:
  // Runs once for the suite. broken.cso is built from the ISO with the sector that holds ICON0.PNG
  // damaged, so only the icon read fails.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    fs::path with = *dir_ / "with";
    test::write_file(with / "PSP_GAME" / "PARAM.SFO", test::game_sfo("Game", "ULUS10041"));
    test::write_file(with / "PSP_GAME" / "ICON0.PNG", ICON);
    test::make_iso(with, *dir_ / "My Game+1 é.iso");
    fs::path without = *dir_ / "without";
    test::write_file(without / "PSP_GAME" / "PARAM.SFO", test::game_sfo("Game", "ULUS10041"));
    test::make_iso(without, *dir_ / "noicon.iso");
    std::string iso = test::read_file(*dir_ / "My Game+1 é.iso");
    test::write_file(*dir_ / "game.cso", test::make_cso(iso));
    std::uint32_t icon = test::iso_file_sector(*dir_ / "My Game+1 é.iso", "/PSP_GAME/ICON0.PNG");
    test::write_file(*dir_ / "broken.cso", test::cso_with_broken_sector(iso, icon));
  }
  // dir_ is made on the heap so it outlives every test in the suite, and it is deleted here once
  // they have all run.
  static void TearDownTestSuite() { delete dir_; }

  static test::TempDir* dir_;
  test::TestServer server_;
};
test::TempDir* IconRoute::dir_ = nullptr;

// Percent-encodes every byte outside the unreserved set.
std::string escape(std::string_view s) {
  // Unlike escape_query, this keeps "~" as it is. "é" is sent as its two UTF-8 bytes, "%C3%A9".
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Each target must reach the same icon, whether it is read from an ISO or decompressed from the
// CSO, with PNG type, exact length and an hour of caching.
TEST_F(IconRoute, AnswersTheIconAsPng) {
  std::string dir = dir_->path().string();
  // The second target spells the name in form encoding, with "+" for a space and "%2B" for a
  // literal plus. It also puts another parameter first and a second "path" after it.
  for (const std::string& target :
       {"/api/icon?path=" + escape(dir + "/My Game+1 é.iso"),
        // "+" is a space by the form rules; the first "path" value counts.
        "/api/icon?x=1&path=" + escape(dir) + "/My+Game%2B1+%C3%A9.iso&path=/nowhere",
        "/api/icon?path=" + escape(dir + "/game.cso")}) {
    SCOPED_TRACE(target);
    test::HttpResponse r = server_.get(target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "image/png");
    EXPECT_EQ(r.header("content-length"), std::to_string(ICON.size()));
    EXPECT_EQ(r.header("cache-control"), "max-age=3600");
    EXPECT_EQ(r.body, ICON);
  }
}

// A missing or valueless parameter, a parameter with the wrong name, a missing file, an ISO
// without an icon, a folder, a NUL-cut name and a bad escape like "%zz" all fall through to the
// same HTML 404.
TEST_F(IconRoute, PlainNotFoundWithoutAnIcon) {
  std::string dir = dir_->path().string();
  for (const std::string& target :
       {std::string("/api/icon"), std::string("/api/icon?path="), std::string("/api/icon?path"),
        std::string("/api/icon?other=") + escape(dir + "/noicon.iso"),
        "/api/icon?path=" + escape(dir + "/missing.iso"),
        "/api/icon?path=" + escape(dir + "/noicon.iso"),
        "/api/icon?path=" + escape(dir),  // a folder
        "/api/icon?path=" + escape(dir + "/game.cso") + "%00.x",
        std::string("/api/icon?path=%zz")}) {
    SCOPED_TRACE(target);
    test::HttpResponse r = server_.get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.header("content-type"), "text/html;charset=utf-8");
  }
}

// Only the broken CSO reaches a decode failure, and that is answered with a JSON 500 whose error
// names the CSO block.
TEST_F(IconRoute, ReadFailureIsAJsonError) {
  test::HttpResponse r =
      server_.get("/api/icon?path=" + escape((dir_->path() / "broken.cso").string()));
  EXPECT_EQ(r.status, 500u);
  ASSERT_TRUE(r.json().is_object());
  EXPECT_NE(std::string(r.json().at("error").as_string()).find("cannot decode CSO block"),
            std::string::npos);
}

}  // namespace
}  // namespace tess::server
