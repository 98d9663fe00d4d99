// The user's settings: one JSON file, "config.json" in the settings folder, read afresh by
// every operation that needs a setting. Values are stored exactly as sent.
// `load` never fails; `save` replaces the file atomically (overlapping saves are
// serialised, so the file always holds one complete save). Any thread.
#pragma once

#include <boost/json/object.hpp>
#include <filesystem>

namespace tess::psp::config {

// The settings folder ".tessarine" in the user's home folder; it also holds the recipes,
// the card images and, failing "Library/Logs", the crash log.
std::filesystem::path config_dir();
std::filesystem::path config_path();

// The settings keys with their defaults, in file order: the nine of the settings file's
// first form, then "saves_dir" (the save store, psp/saves.hpp; empty means its default
// place), "dat_files" (the DAT files whose entries judge the library's dumps), and the
// compression keys "compressor", "compress_profile" and "compress_format".
const boost::json::object& defaults();

// The settings map: all keys in the order of DEFAULTS.
boost::json::object load();

// Stores the keys of `cfg` that are settings keys (others are dropped), missing ones at
// their defaults, and returns the map that was written. Throws Error on a write failure;
// the file then keeps its previous contents.
boost::json::object save(const boost::json::object& cfg);

}  // namespace tess::psp::config
