#include "psp/config.hpp"

#include <boost/json.hpp>

#include "platform/fs.hpp"
#include "platform/json_text.hpp"

namespace tess::psp::config {

namespace json = boost::json;
namespace fs = std::filesystem;

fs::path CONFIG_DIR() { return platform::home_dir() / ".tessarine"; }
fs::path CONFIG_PATH() { return CONFIG_DIR() / "config.json"; }

const json::object& DEFAULTS() {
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

json::object merged(const json::object& values) {
  json::object out = DEFAULTS();
  for (auto& member : out) {
    if (const json::value* v = values.if_contains(member.key())) member.value() = *v;
  }
  return out;
}

}  // namespace

json::object load() {
  try {
    std::string text = platform::read_file(CONFIG_PATH());
    json::value v;
    if (platform::parse_json(text, v) && v.is_object()) return merged(v.get_object());
  } catch (const std::exception&) {
    // A missing or unreadable settings file means the defaults.
  }
  return DEFAULTS();
}

json::object save(const json::object& cfg) {
  platform::make_dirs(CONFIG_DIR());
  json::object out = merged(cfg);
  platform::write_file_atomic(CONFIG_PATH(), CONFIG_DIR() / "config.json.tmp",
                              platform::to_json_text(out, platform::JsonStyle::indent2));
  return out;
}

}  // namespace tess::psp::config
