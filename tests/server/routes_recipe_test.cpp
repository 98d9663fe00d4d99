// The model reference, the recipe store's routes and the recipe build job, over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/test_server.hpp"

namespace tess {
namespace {

namespace json = boost::json;
using test::TestServer;

TEST(ModelRoutes, ListsTheFiveModelsCharacterForCharacter) {
  TestServer server;
  auto r = server.get("/api/models");
  ASSERT_EQ(r.status, 200u);
  // The exact text: member order, string ids and the em dashes as \u2014 escapes.
  const std::string expected =
      R"x({"models": [)x"
      R"x({"id": "1000", "name": "PSP-1000", "nick": "the Fat", "ram": "32 MB", )x"
      R"x("card": "Memory Stick PRO Duo (SD via adapter)", "cfw": "6.61 PRO-C2 or ARK-4", )x"
      R"x("permanent": "Pandora battery + Despertar del Cementerio (or Infinity 2)", )x"
      R"x("notes": "Original model, easiest to open and mod. Half the RAM of later units )x"
      R"x(\u2014 a few heavy homebrew/emulators want more."}, )x"
      R"x({"id": "2000", "name": "PSP-2000", "nick": "Slim", "ram": "64 MB", )x"
      R"x("card": "Memory Stick PRO Duo (SD via adapter)", "cfw": "6.61 PRO-C2 or ARK-4", )x"
      R"x("permanent": "Infinity 2 (early boards: Pandora)", )x"
      R"x("notes": "Best all-rounder \u2014 light, doubled RAM, video-out. The sweet spot for )x"
      R"x(most builds."}, )x"
      R"x({"id": "3000", "name": "PSP-3000", "nick": "Brite", "ram": "64 MB", )x"
      R"x("card": "Memory Stick PRO Duo (SD via adapter)", "cfw": "6.61 PRO-C2 or ARK-4", )x"
      R"x("permanent": "Infinity 2 (Pandora is patched on this model)", )x"
      R"x("notes": "Best screen (has faint interlacing). Use Infinity for permanent CFW )x"
      R"x(\u2014 the Pandora method is blocked."}, )x"
      R"x({"id": "go", "name": "PSP Go (N1000)", "nick": "Go", "ram": "64 MB", )x"
      R"x("card": "16 GB internal + Memory Stick Micro (M2)", "cfw": "6.61 PRO-C2 or ARK-4", )x"
      R"x("permanent": "Infinity 2", )x"
      R"x("notes": "No UMD drive; uses M2 cards, not PRO Duo. Games live on internal storage )x"
      R"x(or an M2."}, )x"
      R"x({"id": "e1000", "name": "PSP-E1000", "nick": "Street", "ram": "64 MB", )x"
      R"x("card": "Memory Stick PRO Duo (SD via adapter)", "cfw": "6.61 PRO-C2 or ARK-4", )x"
      R"x("permanent": "Infinity 2", )x"
      R"x("notes": "Budget model \u2014 no Wi-Fi, mono speaker, no video-out. Transfer games )x"
      R"x(by card reader."}]})x";
  EXPECT_EQ(r.body, expected);
  // Decoded, the dash is the real U+2014.
  auto notes = r.json().at("models").at(1).at("notes").as_string();
  EXPECT_NE(std::string(notes).find("all-rounder \xE2\x80\x94 light"), std::string::npos);
  EXPECT_EQ(server.get("/api/models").body, expected);
}

}  // namespace
}  // namespace tess
