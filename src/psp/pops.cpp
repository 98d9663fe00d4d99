#include "psp/pops.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/stop.hpp"
#include "platform/text.hpp"
#include "platform/words.hpp"
#include "psp/config.hpp"
#include "psp/writers.hpp"

namespace tess::psp::pops {

namespace {

namespace json = boost::json;

constexpr std::string_view NO_CONVERTER = "No popstation binary set — add it in Settings.";

// The converter's path when one is set and exists.
std::optional<std::string> configured_bin(const json::object& cfg) {
  const json::value* bin = cfg.if_contains("pops_bin");
  if (!bin || !bin->is_string() || bin->get_string().empty()) return std::nullopt;
  std::string path(bin->get_string());
  if (!platform::exists(path)) return std::nullopt;
  return path;
}

// Splits a file name at its last extension. A leading dot does not start an extension
// (".cue" has none), nor does a dot at the very end.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string seconds_text(std::chrono::milliseconds t) {
  char buf[32];
  if (t.count() % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t.count() / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(t.count()) / 1000.0);
  }
  return buf;
}

// Whole words by Unicode rules: the characters around the id must not be letters, digits
// or "_" of any script. File names need not be UTF-8; ill-formed bytes never match.
const platform::Regex& id_pattern() {
  static const platform::Regex pattern(R"(\b[SsPp][CcLl][UuEePp][SsPp][0-9]{5}\b)",
                                       {.allow_invalid_utf = true});
  return pattern;
}

// A cue sheet larger than this is not one: its size is not read as a disc's.
constexpr std::size_t CUE_MAX = 64 * 1024;

// The size of the disc a cue sheet describes: the sum of the sizes of the files its FILE
// lines name, relative to the sheet's folder; none when the sheet cannot be read, names no
// file, or names one that is not there.
std::optional<std::uint64_t> cue_disc_size(const std::string& cue_path) {
  std::string text;
  {
    std::FILE* f = std::fopen(cue_path.c_str(), "rb");
    if (!f) return std::nullopt;
    text.resize(CUE_MAX + 1);
    text.resize(std::fread(text.data(), 1, text.size(), f));
    std::fclose(f);
  }
  if (text.size() > CUE_MAX) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(cue_path).parent_path();
  std::uint64_t total = 0;
  bool named = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = platform::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() < 5 || platform::ascii_lower(line.substr(0, 4)) != "file" ||
        (line[4] != ' ' && line[4] != '\t')) {
      continue;
    }
    std::string rest = platform::trim(line.substr(5));
    std::string name;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t close = rest.find('"', 1);
      if (close == std::string::npos) return std::nullopt;
      name = rest.substr(1, close - 1);
    } else {
      name = rest.substr(0, rest.find_first_of(" \t"));
    }
    if (name.empty() || platform::has_nul(name)) return std::nullopt;
    auto st = platform::try_file_status(folder / name);
    if (!st || st->kind != platform::FileKind::regular) return std::nullopt;
    total += st->size;
    named = true;
  }
  if (!named) return std::nullopt;
  return total;
}

// The game folder of one conversion: when this conversion made it and did not convert the
// game, the folder is removed again as long as it is empty, so that a failed run leaves no
// empty game behind on the card. A folder that was there before, or that holds anything
// (what the converter left), stays.
class GameFolder {
 public:
  GameFolder(std::filesystem::path dir, bool made) : dir_(std::move(dir)), made_(made) {}
  GameFolder(const GameFolder&) = delete;
  GameFolder& operator=(const GameFolder&) = delete;
  ~GameFolder() {
    std::error_code ignored;
    if (made_ && !converted_) platform::remove_empty_folder(dir_, ignored);
  }
  void converted() { converted_ = true; }

 private:
  std::filesystem::path dir_;
  bool made_;
  bool converted_ = false;
};

}  // namespace

bool available() { return configured_bin(config::load()).has_value(); }

std::string normal_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out.append(part);
    }
    i = end + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

std::string file_name(std::string_view path) {
  std::string norm = normal_path(path);
  if (norm == "/" || norm == ".") return {};
  return norm.substr(norm.rfind('/') + 1);
}

std::string guess_id(std::string_view path, std::size_t position) {
  std::string stem = split_ext(file_name(path)).first;
  if (auto m = id_pattern().search(stem)) {
    std::string id = stem.substr(m->whole().begin, m->whole().size());
    for (char& c : id) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return id;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "POPS%05zu", position);
  return buf;
}

std::vector<Ps1Item> list_ps1(const std::string& src) {
  // An empty path would list the server's own working folder, which the client never means.
  if (src.empty() || !platform::is_dir(src)) {
    throw NotFound("Folder not found: " + platform::short_path(src));
  }

  std::vector<std::string> names;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(src)) {
      names.push_back(entry.path().filename().string());
    }
  } catch (const std::filesystem::filesystem_error& e) {
    platform::rethrow_as_tess(e);
  }

  std::set<std::string> cue_stems;
  for (const auto& name : names) {
    auto [stem, ext] = split_ext(name);
    if (platform::ascii_lower(ext) == ".cue") cue_stems.insert(stem);
  }

  std::vector<std::pair<std::string, const std::string*>> order;
  order.reserve(names.size());
  for (const auto& name : names) order.emplace_back(platform::to_lower(name), &name);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Ps1Item> items;
  for (const auto& [lower, name] : order) {
    auto [stem, ext] = split_ext(*name);
    std::string lower_ext = platform::ascii_lower(ext);
    if (std::find(PS1_EXTS.begin(), PS1_EXTS.end(), lower_ext) == PS1_EXTS.end()) continue;
    if (lower_ext == ".bin" && cue_stems.count(stem)) continue;
    std::string path = normal_path(src + "/" + *name);
    const platform::FileStatus st = platform::file_status(path);
    Ps1Item item{path, *name, st.size, std::nullopt};
    // Only a regular file is read: opening a pipe named like a cue sheet would wait forever.
    if (lower_ext == ".cue" && st.kind == platform::FileKind::regular) {
      item.disc_size = cue_disc_size(path);
    }
    items.push_back(std::move(item));
  }
  return items;
}

ConvertResult convert_one(const std::string& path, const std::string& card, std::size_t position,
                          const std::optional<std::string>& title,
                          std::chrono::milliseconds timeout, std::stop_token stop) {
  json::object cfg = config::load();
  std::optional<std::string> bin = configured_bin(cfg);
  if (!bin) throw Error(std::string(NO_CONVERTER));

  ConvertResult result;
  result.input = file_name(path);
  result.gameid = guess_id(path, position);
  std::string game_title = title && !title->empty() ? *title : split_ext(result.input).first;

  std::filesystem::path out_dir = std::filesystem::path(card) / "PSP" / "GAME" / result.gameid;
  result.output = normal_path((out_dir / "EBOOT.PBP").string());
  // An image path with a NUL names no file, and the converter would be handed only the part
  // before it: this image fails as a missing one would, and nothing is started.
  if (platform::has_nul(path)) {
    result.log = platform::os_message(ENOENT, path);
    return result;
  }
  // The game's folder is this conversion's until the converter has ended; a game that
  // another job is converting into it fails here and the batch goes on.
  writers::Claim claim;
  try {
    claim = writers::claim(out_dir);
  } catch (const Error& e) {
    result.log = e.what();
    return result;
  }
  const bool had_dir = platform::is_dir(out_dir);
  platform::make_dirs(out_dir);
  GameFolder folder(out_dir, !had_dir);

  std::string template_text(DEFAULT_ARGS);
  if (const json::value* t = cfg.if_contains("pops_args");
      t && t->is_string() && !t->get_string().empty()) {
    template_text = std::string(t->get_string());
  }
  const std::map<std::string, std::string, std::less<>> values = {
      {"bin", *bin},
      {"input", normal_path(path)},
      {"output", result.output},
      {"gameid", result.gameid},
      {"title", game_title},
  };
  std::vector<std::string> argv;
  try {
    for (const auto& word : platform::split_words(template_text)) {
      argv.push_back(platform::fill_placeholders(word, values));
    }
  } catch (const Error& e) {
    throw Error(std::string("Converter arguments (pops_args) cannot be used: ") + e.what());
  }
  if (argv.empty()) throw Error("Converter arguments (pops_args) name no program to run.");

  const bool had_output = platform::exists(result.output, false);
  platform::ProcessResult run;
  try {
    run = platform::run_process({
        .argv = std::move(argv),
        .output = platform::OutputMode::separate,
        .timeout = timeout,
        .stop = std::move(stop),
    });
  } catch (const Cancelled&) {
    // A half-written file must not pass for a converted game. One that was there before may
    // have been overwritten in part already: the converter writes in place.
    std::error_code ec;
    if (!had_output) std::filesystem::remove(result.output, ec);
    throw;
  }
  if (run.timed_out) {
    throw Error("The converter did not finish within " + seconds_text(timeout) +
                " seconds and was stopped.");
  }
  if (!platform::is_valid_utf8(run.out) || !platform::is_valid_utf8(run.err)) {
    throw Error("The converter's output is not UTF-8 text.");
  }

  result.ok = run.status == 0 && platform::exists(result.output);
  if (result.ok) folder.converted();
  result.log = platform::last_chars(platform::trim(run.err.empty() ? run.out : run.err), 400);
  return result;
}

}  // namespace tess::psp::pops
