// The model reference, the recipe store's routes and the recipe build job, over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/json_text.hpp"
#include "support/test_server.hpp"

namespace tess {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test::TestServer;

// Builds the path of the store file under the test server's home folder, so tests can read or
// write the store's bytes directly and compare its exact text.
fs::path recipes_file(const TestServer& server) {
  return server.home() / ".tessarine" / "recipes.json";
}

// Parses the store file the way the tests expect to see it. A parse failure is recorded as a test
// failure. Anything that is not an array comes back as an empty array, so a broken file gives size
// 0 instead of a throw from get_array.
json::array stored(const TestServer& server) {
  json::value v;
  EXPECT_TRUE(platform::parse_json(test::read_file(recipes_file(server)), v));
  return v.is_array() ? v.get_array() : json::array();
}

// Posts one recipe and returns the record the server echoes under "recipe". A non-200 answer fails
// the test and prints the body, and at() then throws if "recipe" is absent.
json::object save(const TestServer& server, const json::value& body) {
  auto r = server.post("/api/recipes/save", body);
  EXPECT_EQ(r.status, 200u) << r.body;
  return r.json().at("recipe").as_object();
}

// Server-made ids are exactly ten lowercase hex digits. regex_match needs the whole string to
// match, so an 11-digit or uppercase id fails, and a number id fails before the regex runs.
bool is_generated_id(const json::value& id) {
  static const std::regex ten_hex("[0-9a-f]{10}");
  return id.is_string() && std::regex_match(std::string(id.get_string()), ten_hex);
}

// The listing is compared byte for byte, so any change in member order, spacing or escape style in
// the serializer breaks this test.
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
  // A second request returns the identical text, so the listing is fixed and does not vary between
  // calls.
  EXPECT_EQ(server.get("/api/models").body, expected);
}

// Starts from a home without the store folder. Listing an absent store gives an empty array, and
// the first save has to create both the folder and the file.
TEST(RecipeRoutes, FirstSaveCreatesTheFolderAndTheFileInItsTextForm) {
  TestServer server;
  ASSERT_FALSE(fs::exists(server.home() / ".tessarine"));
  EXPECT_EQ(server.get("/api/recipes").body, R"({"recipes": []})");

  json::object r = save(server, {{"name", "  Go \u00fcber build\n"},
                                 {"model", "go"},
                                 {"cfw_dir", "/cfw"},
                                 {"game_paths", {"/g/a.iso", "/g/\u00e9.cso"}},
                                 {"compress", "yes"},
                                 {"created", 1700000000.5}});
  // Sent without an id, the recipe gets a generated one; it is captured here to build the expected
  // file text.
  ASSERT_TRUE(is_generated_id(r.at("id"))) << r.at("id");
  const std::string id(r.at("id").as_string());
  // The file: two-space indent, members in order, \u escapes, no line break at the end.
  const std::string expected = "[\n  {\n    \"id\": \"" + id +
                               "\",\n"
                               "    \"name\": \"Go \\u00fcber build\",\n"
                               "    \"model\": \"go\",\n"
                               "    \"cfw_dir\": \"/cfw\",\n"
                               "    \"game_paths\": [\n"
                               "      \"/g/a.iso\",\n"
                               "      \"/g/\\u00e9.cso\"\n"
                               "    ],\n"
                               "    \"compress\": true,\n"
                               "    \"created\": 1700000000.5\n"
                               "  }\n]";
  EXPECT_EQ(test::read_file(recipes_file(server)), expected);
  // The write goes through recipes.json.tmp, since a folder at that path makes saving fail (see
  // the write-failure test), and a finished save leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(server.home() / ".tessarine" / "recipes.json.tmp"));
  // The answer and the listing hold the same record.
  EXPECT_EQ(json::value(r), stored(server).at(0));
  // The save's answer, the first stored item and the listing all hold the same record, so nothing
  // is added or reshaped between them.
  EXPECT_EQ(server.get("/api/recipes").json().at("recipes"), json::value(stored(server)));
}

// An empty body is treated like an empty object: every member takes its default, and the record
// still has all seven members in a fixed order.
TEST(RecipeRoutes, EmptyBodySavesAnUntitledRecipe) {
  TestServer server;
  // Wall-clock seconds before the request, in the same unit as "created". The check below allows
  // one second of slack.
  double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // post_raw sends the body exactly as given, so the server receives zero bytes rather than any
  // encoded JSON value.
  auto resp = server.client().post_raw("/api/recipes/save", "");
  ASSERT_EQ(resp.status, 200u) << resp.body;
  json::object r = resp.json().at("recipe").as_object();
  std::vector<std::string> keys;
  for (const auto& m : r) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "model", "cfw_dir", "game_paths",
                                            "compress", "created"}));
  EXPECT_TRUE(is_generated_id(r.at("id")));
  EXPECT_EQ(r.at("name"), "Untitled recipe");
  EXPECT_EQ(r.at("model"), "");
  EXPECT_EQ(r.at("cfw_dir"), "");
  EXPECT_EQ(r.at("game_paths"), json::array());
  EXPECT_EQ(r.at("compress"), false);
  // The default "created" is a double taken from the current time, not an integer.
  ASSERT_TRUE(r.at("created").is_double());
  EXPECT_GE(r.at("created").as_double(), before - 1);
  EXPECT_EQ(stored(server).size(), 1u);
}

TEST(RecipeRoutes, SaveUpdatesInPlaceAppendsUnknownIdsAndReplacesWhole) {
  TestServer server;
  // Three records are stored in order a, b, c. The explicit "created" of 5 on b is later replaced
  // by the update.
  json::object a = save(server, {{"name", "A"}});
  json::object b = save(server, {{"name", "B"}, {"model", "3000"}, {"created", 5}});
  json::object c = save(server, {{"name", "C"}});
  EXPECT_NE(a.at("id"), b.at("id"));
  EXPECT_NE(b.at("id"), c.at("id"));

  // An update keeps the place; members left out take their defaults, "created" the time now;
  // a name of white space only counts as given and trims to "".
  json::object b2 = save(server, {{"id", b.at("id")}, {"name", " \t\u3000\u00a0 "}});
  EXPECT_EQ(b2.at("name"), "");
  EXPECT_EQ(b2.at("model"), "");
  // 1e9 is far above b's earlier value of 5, so the update set the current time instead of keeping
  // the old one.
  EXPECT_GT(b2.at("created").as_double(), 1e9);
  // An id that is not stored is kept as sent and appended.
  json::object d = save(server, {{"id", "My-Own"}, {"name", "D"}});
  EXPECT_EQ(d.at("id"), "My-Own");
  // A number id is a different id from the same digits as a string.
  json::object e = save(server, {{"id", 7}, {"name", "E"}});
  json::object f = save(server, {{"id", "7"}, {"name", "F"}});
  json::object e2 = save(server, {{"id", 7}, {"name", "E2"}});

  // Nine saves leave six items: a, b2 in b's slot, c, d appended, e2 in e's slot, and f appended
  // last.
  json::array list = stored(server);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0], json::value(a));
  EXPECT_EQ(list[1], json::value(b2));
  EXPECT_EQ(list[2], json::value(c));
  EXPECT_EQ(list[3], json::value(d));
  EXPECT_EQ(list[4], json::value(e2));
  EXPECT_EQ(list[5], json::value(f));
}

TEST(RecipeRoutes, DeleteRemovesEverySharedIdAndKeepsOtherItemsAsTheyAre) {
  TestServer server;
  // A hand-written store that mixes a duplicated id, a number id and a string id with the same
  // digits, a non-object item, an item without an id, and an extra nested member that must survive
  // rewrites.
  const std::string hand_edited = R"x([
  {"id": "dup", "name": "one"},
  {"id": 1, "extra": {"kept": [1, 2]}},
  "not a recipe",
  {"id": "dup"},
  {"name": "no id"},
  {"id": "1"}
])x";
  test::write_file(recipes_file(server), hand_edited);

  // Nothing matches: false, and the file is not even rewritten.
  for (json::value id : {json::value("DUP"), json::value(2), json::value(nullptr)}) {
    auto r = server.post("/api/recipes/delete", {{"id", id}});
    EXPECT_EQ(r.body, R"({"ok": false})") << id;
  }
  // A body with no id member at all also answers false.
  EXPECT_EQ(server.post("/api/recipes/delete", json::object()).body, R"({"ok": false})");
  EXPECT_EQ(test::read_file(recipes_file(server)), hand_edited);

  // Deleting "dup" removes both items that carry it. The file is then rewritten in the server's
  // two-space style, so the hand layout is replaced, while every other item keeps its content.
  EXPECT_EQ(server.post("/api/recipes/delete", {{"id", "dup"}}).body, R"({"ok": true})");
  EXPECT_EQ(test::read_file(recipes_file(server)),
            platform::to_json_text(json::parse(R"x([{"id": 1, "extra": {"kept": [1, 2]}},
              "not a recipe", {"name": "no id"}, {"id": "1"}])x"),
                                   platform::JsonStyle::indent2));
  // The number id removes the number only.
  EXPECT_EQ(server.post("/api/recipes/delete", {{"id", 1}}).body, R"({"ok": true})");
  // Only the number 1 went; the string "1", the non-object item and the item without an id all
  // remain in their order.
  EXPECT_EQ(json::value(stored(server)),
            json::parse(R"x(["not a recipe", {"name": "no id"}, {"id": "1"}])x"));
  // Listing passes the items through unchanged.
  EXPECT_EQ(server.get("/api/recipes").json().at("recipes"), json::value(stored(server)));
}

// None of these texts parses to a JSON array: an object, a truncated array, a bare string, and
// bytes that do not parse.
TEST(RecipeRoutes, UnreadableOrNonArrayFileCountsAsEmpty) {
  for (const char* text : {"{\"id\": \"x\"}", "[1, 2", "\"text\"", "\xff\xfe[]"}) {
    SCOPED_TRACE(text);
    // A fresh server for each text, so each file is checked on a store that nothing else has
    // written.
    TestServer server;
    test::write_file(recipes_file(server), text);
    EXPECT_EQ(server.get("/api/recipes").body, R"({"recipes": []})");
    EXPECT_EQ(server.post("/api/recipes/delete", {{"id", "x"}}).body, R"({"ok": false})");
    // Listing and a delete that matches nothing both leave the unreadable file byte for byte as it
    // was; only a save replaces it.
    EXPECT_EQ(test::read_file(recipes_file(server)), text);
    json::object r = save(server, {{"name", "fresh"}});
    // The save starts from an empty list, so the old content is dropped and only the new record
    // remains.
    EXPECT_EQ(json::value(stored(server)), json::value(json::array{r}));
  }
}

TEST(RecipeRoutes, AWriteFailureAnswers500AndKeepsTheFile) {
  TestServer server;
  json::object a = save(server, {{"name", "A"}});
  const std::string before = test::read_file(recipes_file(server));
  // A folder in the place of the temporary file makes the write fail.
  fs::create_directory(server.home() / ".tessarine" / "recipes.json.tmp");
  auto r = server.post("/api/recipes/save", {{"name", "B"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.json().as_object().contains("error")) << r.body;
  // A delete rewrites the store through the same temporary path, so it fails the same way even
  // though its id exists.
  EXPECT_EQ(server.post("/api/recipes/delete", {{"id", a.at("id")}}).status, 500u);
  // Neither 500 answer touched recipes.json; it still holds the text from after the first save.
  EXPECT_EQ(test::read_file(recipes_file(server)), before);
}

TEST(RecipeRoutes, ParallelSavesAndDeletesLoseNothing) {
  TestServer server;
  json::object doomed = save(server, {{"name", "doomed"}});
  // 8 threads times 12 saves gives 96 new records. After the one deletion of "doomed", exactly 96
  // should remain.
  constexpr int THREADS = 8, SAVES = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own client, so requests from different threads reach the server at
      // the same time.
      auto client = server.client();
      for (int i = 0; i < SAVES; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = client.post("/api/recipes/save", {{"name", name}});
        EXPECT_EQ(r.status, 200u) << r.body;
        // Thread 0 deletes the pre-saved record halfway through its loop, so the delete
        // interleaves with the other threads' saves.
        if (t == 0 && i == SAVES / 2) {
          EXPECT_EQ(client.post("/api/recipes/delete", {{"id", doomed.at("id")}}).body,
                    R"({"ok": true})");
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  json::array list = stored(server);
  std::set<std::string> names, ids;
  // A lost update from racing rewrites of the store would show as fewer than 96 items, and a
  // repeated id would shrink the id set.
  for (const auto& item : list) {
    names.insert(std::string(item.at("name").as_string()));
    ids.insert(std::string(item.at("id").as_string()));
  }
  EXPECT_EQ(list.size(), std::size_t(THREADS * SAVES));
  EXPECT_EQ(names.size(), std::size_t(THREADS * SAVES));
  EXPECT_EQ(ids.size(), std::size_t(THREADS * SAVES));
  EXPECT_FALSE(names.count("doomed"));
  EXPECT_FALSE(fs::exists(server.home() / ".tessarine" / "recipes.json.tmp"));
}

}  // namespace
}  // namespace tess
