/*
 * Places the settings file in the home folder, keeps the table of defaults, and lays stored or
 * supplied values over it. Load and save therefore always yield exactly the default keys, in
 * default order.
 */
#include "psp/config.hpp"

#include <boost/json.hpp>

#include "platform/fs.hpp"
#include "platform/json_text.hpp"

namespace tess::psp::config {

namespace json = boost::json;
namespace fs = std::filesystem;

fs::path config_dir() { return platform::home_dir() / ".tessarine"; }
fs::path config_path() { return config_dir() / "config.json"; }

// A function-local static, built once on first use; C++ makes that first initialisation safe
// across threads.
const json::object& defaults() {
  static const json::object defaults = {
      {"library_dir", ""},
      {"cfw_dir", ""},
      {"verify_after_copy", true},
      {"compress_to_cso", false},
      {"skip_existing", true},
      {"last_card", ""},
      {"first_run_done", false},
      {"pops_bin", ""},
      {"pops_args", "{bin} \"{input}\" \"{output}\""},
      {"saves_dir", ""},
      {"dat_files", boost::json::array()},
      {"compressor", "built-in"},
      {"compress_profile", "console"},
      {"compress_format", "cso"},
  };
  return defaults;
}

namespace {

// Copying the defaults first fixes the key set and order; keys not among them are dropped. Values
// of any type replace defaults unchecked: "verify_after_copy": "no" is kept as a string.
json::object merged(const json::object& values) {
  json::object out = defaults();
  for (auto& member : out) {
    if (const json::value* v = values.if_contains(member.key())) member.value() = *v;
  }
  return out;
}

}  // namespace

json::object load() {
  try {
    std::string text = platform::read_file(config_path());
    json::value v;
    // Text that is not JSON, or JSON that is not an object, also yields the defaults.
    if (platform::parse_json(text, v) && v.is_object()) return merged(v.get_object());
  } catch (const std::exception&) {
    // A missing or unreadable settings file means the defaults.
  }
  return defaults();
}

json::object save(const json::object& cfg) {
  // The folder must exist before the temporary file is written beside the target. For example,
  // {"compressor":"maxcso","x":1} is saved as every default key, with compressor "maxcso" and "x"
  // gone.
  platform::make_dirs(config_dir());
  json::object out = merged(cfg);
  platform::write_file_atomic(config_path(), config_dir() / "config.json.tmp",
                              platform::to_json_text(out, platform::JsonStyle::indent2));
  return out;
}

}  // namespace tess::psp::config
