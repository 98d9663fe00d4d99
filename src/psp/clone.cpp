#include "psp/clone.hpp"

#include <algorithm>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "platform/path_text.hpp"
#include "psp/config.hpp"
#include "psp/saves.hpp"
#include "psp/transfer.hpp"
#include "psp/writers.hpp"

namespace tess::psp::clone {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view MANIFEST = "manifest.json";

// A slug from a client must name a folder directly inside IMAGES_DIR, never climb out of it.
bool accepted(const std::string& slug) {
  return !slug.empty() && slug != "." && slug != ".." &&
         slug.find_first_of("/\\") == std::string::npos && !platform::has_nul(slug);
}

std::uint64_t file_bytes(const fs::path& path) { return platform::file_status(path).size; }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Copied {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Copies the selection from `from` to the same relative paths under `to`, reporting bytes
// over the whole selection. The total is known before the first copy, so the first report
// already carries it. When stopped, throws CloneStopped with the files in place (and
// image_removed false: the caller decides about the image).
Copied copy_all(const fs::path& from, const fs::path& to, const std::vector<fs::path>& rels,
                const CloneProgress& progress, const std::stop_token& stop) {
  std::uint64_t total = 0;
  std::vector<transfer::FilePair> pairs;
  std::vector<std::uint64_t> sizes;
  pairs.reserve(rels.size());
  sizes.reserve(rels.size());
  for (const auto& rel : rels) {
    pairs.push_back({from / rel, to / rel});
    sizes.push_back(file_bytes(pairs.back().src));
    total += sizes.back();
  }

  transfer::CopyProgress on_chunk;
  if (progress) {
    on_chunk = [&](std::uint64_t, std::uint64_t, std::uint64_t overall, std::uint64_t) {
      progress(overall, total);
    };
  }
  // A card holds thousands of small files: flushing them in groups rather than one by one
  // is what keeps imaging close to the speed of a plain copy.
  try {
    transfer::copy_files(pairs, on_chunk, total, stop);
  } catch (const transfer::CopyStopped& e) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < e.in_place; ++i) bytes += sizes[i];
    throw CloneStopped(e.in_place, bytes, false);
  }
  return {rels.size(), total};
}

// The five members of the result keep their place and form; the empty folders come after
// them, so that readers of the earlier manifest find what they knew.
void write_manifest(const fs::path& image, const CaptureResult& result,
                    const std::vector<fs::path>& empty_folders) {
  json::object manifest = json::value_from(result).as_object();
  manifest.erase("slug");
  json::array folders;
  for (const auto& rel : empty_folders) folders.emplace_back(rel.generic_string());
  manifest["empty_folders"] = std::move(folders);
  platform::write_file(image / MANIFEST,
                       platform::to_json_text(manifest, platform::JsonStyle::indent2));
}

// The empty folders that the image's manifest records, each a plain path below the card root.
// A manifest that cannot be read, or has no such list (an image captured before the list was
// kept), records none.
std::vector<fs::path> recorded_folders(const fs::path& image) {
  std::vector<fs::path> out;
  json::value manifest;
  try {
    if (!platform::parse_json(platform::read_file(image / MANIFEST), manifest)) return out;
  } catch (const Error&) {
    return out;
  }
  const json::object* o = manifest.if_object();
  const json::value* list = o ? o->if_contains("empty_folders") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const json::value& v : list->get_array()) {
    if (!v.is_string() || v.get_string().empty() || platform::has_nul(v.get_string())) continue;
    fs::path rel(std::string(v.get_string()));
    bool plain = rel.is_relative();
    for (const auto& part : rel) plain = plain && part != ".." && part != ".";
    if (plain) out.push_back(std::move(rel));
  }
  return out;
}

// Removes a tree bottom-up, carrying on past entries that cannot be removed. Links are
// removed, never followed.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      remove_tree(it->path());
    }
  }
  fs::remove(path, ec);
}

}  // namespace

namespace detail {

std::string slug(std::string_view name) {
  std::string kept;
  for (char c : name) {
    bool ascii_alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ascii_alnum || c == ' ' || c == '_' || c == '-') kept += c;
  }
  std::size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "image";
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  std::replace(kept.begin(), kept.end(), ' ', '-');
  return kept;
}

bool skip(const fs::path& name) {
  std::string n = name.filename().string();
  return n.starts_with("._") || std::find(SKIP.begin(), SKIP.end(), n) != SKIP.end();
}

std::vector<fs::path> files(const fs::path& root, SkipRule rule) {
  std::vector<fs::path> out;
  try {
    // The iterator does not enter folders reached through links unless asked to.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (rule == SkipRule::apply && skip(it->path())) {
        // Nothing inside a skipped folder is taken, so there is no need to walk it.
        it.disable_recursion_pending();
        continue;
      }
      std::error_code ec;
      if (it->is_regular_file(ec)) out.push_back(it->path().lexically_relative(root));
    }
  } catch (const fs::filesystem_error& e) {
    platform::rethrow_as_tess(e);
  }
  return out;
}

std::vector<fs::path> empty_folders(const fs::path& root) {
  std::vector<fs::path> folders;
  std::set<fs::path> holding;
  try {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (skip(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code ec;
      fs::path rel = it->path().lexically_relative(root);
      bool folder = !it->is_symlink(ec) && it->is_directory(ec);
      if (folder) folders.push_back(rel);
      if ((folder || it->is_regular_file(ec)) && rel.has_parent_path()) {
        holding.insert(rel.parent_path());
      }
    }
  } catch (const fs::filesystem_error& e) {
    platform::rethrow_as_tess(e);
  }
  std::erase_if(folders, [&](const fs::path& f) { return holding.contains(f); });
  return folders;
}

std::string normal_path(std::string_view path) {
  bool absolute = path.starts_with('/');
  std::string out = absolute ? "/" : "";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = end + 1;
  }
  return out.empty() ? "." : out;
}

}  // namespace detail

using namespace detail;

fs::path images_dir() { return config::config_dir() / "card-images"; }

std::vector<json::object> list_images() {
  std::vector<json::object> out;
  fs::path dir = images_dir();
  if (!platform::is_dir(dir)) return out;
  std::vector<std::string> names;
  try {
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
  } catch (const fs::filesystem_error& e) {
    platform::rethrow_as_tess(e);
  }
  // Byte order of UTF-8 names is their code-point order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    json::value manifest;
    try {
      fs::path file = dir / name / MANIFEST;
      if (!platform::is_regular_file(file)) continue;
      if (!platform::parse_json(platform::read_file(file), manifest)) continue;
    } catch (const Error&) {
      continue;  // an unreadable manifest hides its image, it does not fail the listing
    }
    if (!manifest.is_object()) continue;
    json::object entry = std::move(manifest.get_object());
    entry["slug"] = name;
    out.push_back(std::move(entry));
  }
  return out;
}

CaptureResult capture(const std::string& card, const std::string& name,
                      const CloneProgress& progress, std::stop_token stop) {
  std::string source = normal_path(card);
  if (!platform::is_dir(card)) throw NotFound("Card not found: " + platform::short_path(source));

  std::string slug = detail::slug(name);
  fs::path image = images_dir() / slug;
  // The whole image is this capture's until its manifest is written: a second capture under
  // the same slug would mix two cards' files under one manifest.
  writers::Claim claim = writers::claim(image);
  const bool new_image = !platform::exists(image, false);
  const bool listed_before = platform::is_regular_file(image / MANIFEST);
  platform::make_dirs(image / "data");
  const std::vector<fs::path> empty_folders = detail::empty_folders(card);

  Copied copied;
  try {
    copied = copy_all(card, image / "data", files(card), progress, stop);
  } catch (const CloneStopped& e) {
    if (new_image) {
      remove_tree(image);
      throw CloneStopped(e.files, e.bytes, true);
    }
    if (listed_before) {
      // Part of this card is in the image now: its manifest describes what the image holds,
      // which is what an apply would write.
      CaptureResult now{.name = name, .created = now_seconds(), .source = source, .slug = slug};
      const fs::path data = image / "data";
      for (const auto& rel : files(data, SkipRule::ignore)) {
        now.files++;
        now.bytes += file_bytes(data / rel);
      }
      write_manifest(image, now, empty_folders);
    }
    throw;
  }

  CaptureResult result{.name = name,
                       .created = now_seconds(),
                       .bytes = copied.bytes,
                       .files = copied.files,
                       .source = source,
                       .slug = slug};
  write_manifest(image, result, empty_folders);
  return result;
}

ApplyResult apply(const std::string& slug, const std::string& card, const CloneProgress& progress,
                  std::stop_token stop) {
  fs::path data = images_dir() / slug / "data";
  if (!accepted(slug) || !platform::is_dir(data)) throw NotFound("image not found");
  if (!platform::is_dir(card)) {
    throw NotFound("Card not found: " + platform::short_path(normal_path(card)));
  }

  // A card's saves are its own: nothing is written into its PSP/SAVEDATA, whatever the image
  // holds there.
  auto not_saves = [](const fs::path& rel) { return !saves::in_savedata(rel.generic_string()); };
  for (const auto& rel : recorded_folders(images_dir() / slug)) {
    if (not_saves(rel)) platform::make_dirs(card / rel);
  }
  std::vector<fs::path> rels = files(data, SkipRule::ignore);
  std::erase_if(rels, std::not_fn(not_saves));
  Copied copied = copy_all(data, card, rels, progress, stop);
  return {copied.files, copied.bytes};
}

bool delete_(const std::string& slug) {
  if (!accepted(slug)) return false;
  fs::path image = images_dir() / slug;
  if (!platform::is_dir(image)) return false;
  remove_tree(image);
  return true;
}

}  // namespace tess::psp::clone
