// Saved recipes: what one card build needs (model, CFW master folder, games, compression),
// kept as one JSON array in "recipes.json" in the settings folder.
//
// Every operation reads the file afresh. The file is replaced whole through
// "recipes.json.tmp" and an atomic rename, so a reader sees the old list or the new one.
// Changes (save, delete) are serialised inside the process, so overlapping requests never
// lose one another's change. Stored items are passed through as they are, without checks:
// hand-edited items with missing or extra fields survive every operation they are not the
// subject of. Any thread.
#pragma once

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tess::psp::recipes {

// The members of a recipe, in the order they are stored and sent.
inline constexpr std::array<std::string_view, 7> FIELDS = {
    "id", "name", "model", "cfw_dir", "game_paths", "compress", "created"};

// "recipes.json" in the settings folder (follows $HOME on every call).
std::filesystem::path recipes_path();

// The stored list; empty when the file is missing, unreadable or not a JSON array.
boost::json::array list_recipes();

// Forms a recipe from a request object (a missing "id" gets a fresh ten-hex-digit id, the
// other members their defaults), replaces the stored recipe with the same id in its place
// or appends it, and returns it. Throws Error when the file cannot be written; the file
// then keeps its previous contents.
boost::json::object save_recipe(const boost::json::object& request);

// Removes every stored recipe whose id equals `id` (compared as JSON values: 1 is not "1").
// Returns whether anything was removed; writes nothing otherwise. Throws Error on a write
// failure.
bool delete_recipe(const boost::json::value& id);

// The first stored recipe whose id equals `id`, or nothing.
std::optional<boost::json::object> get_recipe(const boost::json::value& id);

// The raw store: `read` never fails; `write` creates the settings folder and replaces the
// file atomically.
boost::json::array read();
void write(const boost::json::array& recipes);

}  // namespace tess::psp::recipes
