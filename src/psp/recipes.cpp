/*
 * Keeps the recipe list as one JSON array file: read parses the whole file on every call, and
 * write replaces it through a temporary file. save_recipe and delete_recipe hold changes_lock from
 * their read to their write, so changes within this process apply one after the other.
 * list_recipes and get_recipe read without the lock. Before a request is stored, form_recipe turns
 * it into the fixed set of members, each with a default.
 */
#include "psp/recipes.hpp"

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <mutex>

#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "platform/text.hpp"
#include "psp/config.hpp"

namespace tess::psp::recipes {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Held across read-modify-write so that two overlapping changes are applied one after the
// other; without it the later write would drop the earlier change.
std::mutex changes_lock;

// The first ten hex digits of a random version-4 UUID; the version digit comes later, so
// all ten are random.
std::string new_id() {
  thread_local boost::uuids::random_generator gen;
  std::string id;
  for (char c : boost::uuids::to_string(gen())) {
    if (c != '-') id += c;
    // The first group of the UUID text has eight digits, so the ten are those eight and the first
    // two of the second group.
    if (id.size() == 10) break;
  }
  return id;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool has_id(const json::value& item, const json::value& id) {
  if (!item.is_object()) return false;
  const json::value* own = item.get_object().if_contains("id");
  return own && *own == id;
}

json::object form_recipe(const json::object& req) {
  auto given = [&](std::string_view key) -> const json::value* {
    const json::value* v = req.if_contains(key);
    // A member that platform::truthy rejects is treated as missing and takes its default below.
    return platform::truthy(v) ? v : nullptr;
  };
  json::object r;
  const json::value* v = given("id");
  r["id"] = v ? *v : json::value(new_id());
  v = given("name");
  json::value name = v ? *v : json::value("Untitled recipe");
  // Only a string name is trimmed; a name of any other JSON type is stored as given.
  if (name.is_string()) name = platform::trim(name.get_string());
  r["name"] = std::move(name);
  v = given("model");
  r["model"] = v ? *v : json::value("");
  v = given("cfw_dir");
  r["cfw_dir"] = v ? *v : json::value("");
  v = given("game_paths");
  r["game_paths"] = v ? *v : json::value(json::array());
  // compress is always stored as a bool, false when the member is missing.
  r["compress"] = platform::truthy(req.if_contains("compress"));
  v = given("created");
  r["created"] = v ? *v : json::value(now_seconds());
  return r;
}

}  // namespace

fs::path recipes_path() { return config::config_dir() / "recipes.json"; }

json::array read() {
  try {
    json::value v;
    if (platform::parse_json(platform::read_file(recipes_path()), v) && v.is_array()) {
      // Valid JSON that is not an array also falls through to the empty list.
      return std::move(v.get_array());
    }
  } catch (const std::exception&) {
    // A missing or unreadable file is an empty store.
  }
  return {};
}

void write(const json::array& recipes) {
  fs::path dir = config::config_dir();
  platform::make_dirs(dir);
  platform::write_file_atomic(dir / "recipes.json", dir / "recipes.json.tmp",
                              platform::to_json_text(recipes, platform::JsonStyle::indent2));
}

json::array list_recipes() { return read(); }

json::object save_recipe(const json::object& request) {
  json::object recipe = form_recipe(request);
  std::lock_guard guard(changes_lock);
  json::array list = read();
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const json::value& item) { return has_id(item, recipe["id"]); });
  // Replacing in place keeps the recipe at its position in the list.
  if (same != list.end()) {
    *same = recipe;
  } else {
    list.push_back(recipe);
  }
  write(list);
  return recipe;
}

bool delete_recipe(const json::value& id) {
  std::lock_guard guard(changes_lock);
  json::array list = read();
  json::array kept;
  for (auto& item : list) {
    if (!has_id(item, id)) kept.push_back(std::move(item));
  }
  // Nothing matched, so the file is left untouched.
  if (kept.size() == list.size()) return false;
  write(kept);
  return true;
}

std::optional<json::object> get_recipe(const json::value& id) {
  for (auto& item : read()) {
    // has_id accepts only objects, so get_object cannot fail here; the object is moved out of the
    // temporary array returned by read.
    if (has_id(item, id)) return std::move(item.get_object());
  }
  return std::nullopt;
}

}  // namespace tess::psp::recipes
