#include "psp/library.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/errors.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "psp/cso_check.hpp"

namespace tess::psp::library {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The folder joined with a name by one "/", a trailing "/" of the folder not doubled.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The disk as a plan sees it while it is applied in order: the paths that earlier items have
// moved away from, and the paths they have taken (with the current name of the item that
// took each), over what the disk holds now. Paths are compared as text, as apply does.
struct PlannedDisk {
  std::set<std::string> freed;
  std::map<std::string, std::string> taken_by;

  bool exists(const std::string& path, bool follow) const {
    if (taken_by.contains(path)) return true;
    if (freed.contains(path)) return false;
    return platform::exists(path, follow);
  }
  const std::string* taker(const std::string& path) const {
    auto it = taken_by.find(path);
    return it == taken_by.end() ? nullptr : &it->second;
  }
  void move(const std::string& from, const std::string& to, const std::string& name) {
    taken_by.erase(from);
    freed.insert(from);
    freed.erase(to);
    taken_by[to] = name;
  }
};

std::optional<std::string> name_of(const std::string* s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

struct GameFile {
  std::string name;
  std::string path;
  std::string ext;  // as in the name, letter case kept
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds, truncated toward zero
};

// What a folder holds under one name: a game file, nothing of interest, or the failure that
// came from looking.
struct Looked {
  std::optional<GameFile> file;
  std::exception_ptr error;

  std::optional<GameFile>& get() {
    if (error) std::rethrow_exception(error);
    return file;
  }
};

// One open folder whose entries are looked at by name relative to it, which spares the
// kernel a walk along the whole path for every file of a large library.
class Folder {
 public:
  explicit Folder(const std::string& path) : path_(path), folder_(platform::Folder::open(path)) {}

  // The entry names, ordered by their lower-cased names (code points; UTF-8 byte order is
  // code-point order), equal ones in the order the platform listed them.
  std::vector<std::string> sorted_names() {
    std::vector<std::string> listed = folder_.names();
    // Plain ASCII names, the usual case, lower-case the same either way, without the
    // Unicode tables. The names are sorted through their indices, so each moves only once.
    std::vector<std::string> keys(listed.size());
    std::vector<std::uint32_t> order(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      order[i] = static_cast<std::uint32_t>(i);
      const std::string& name = listed[i];
      bool ascii = std::all_of(name.begin(), name.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      keys[i] = ascii ? platform::ascii_lower(name) : platform::to_lower(name);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<std::string> names;
    names.reserve(listed.size());
    for (std::uint32_t i : order) names.push_back(std::move(listed[i]));
    return names;
  }

  // The game file `name`, or nullopt when the entry is not a regular file (a symbolic link
  // counts as what it points to) with a game extension. An entry that is gone since the
  // folder was listed is a failure, as is any status that cannot be read.
  std::optional<GameFile> game_file(const std::string& name) const {
    std::string ext = extension(name);
    if (!is_game_ext(ext)) return std::nullopt;
    std::string path = join(path_, name);
    std::error_code ec;
    const platform::FileStatus st = folder_.status(name, platform::Links::follow, ec);
    if (ec) {
      std::error_code link_ec;
      // A dangling link or a link loop is simply not a regular file.
      if (folder_.status(name, platform::Links::no_follow, link_ec).kind ==
              platform::FileKind::symlink &&
          !link_ec) {
        return std::nullopt;
      }
      platform::throw_os_error(ec, path);
    }
    if (st.kind != platform::FileKind::regular) return std::nullopt;
    // The signature truncates a time before 1970 toward zero.
    return GameFile{name, path, ext, st.size, st.modified.whole_seconds()};
  }

  // game_file for each of `names`, in their order. A large folder is looked at by a few
  // threads at once: a status read is a round trip to the kernel (or to the card or the
  // network volume behind it) and most of a scan of unchanged files is spent on them.
  std::vector<Looked> game_files(const std::vector<std::string>& names) const {
    std::vector<Looked> out(names.size());
    auto look = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        try {
          out[i].file = game_file(names[i]);
        } catch (...) {
          out[i].error = std::current_exception();
        }
      }
    };
    constexpr std::size_t per_thread = 256;
    std::size_t threads = std::max<std::size_t>(
        1,
        std::min<std::size_t>({std::thread::hardware_concurrency(), 8, names.size() / per_thread}));
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(look, names.size() * t / threads, names.size() * (t + 1) / threads);
      } catch (const std::system_error&) {
        // No thread to spare: this one looks at the rest as well.
        look(names.size() * t / threads, names.size() * (t + 1) / threads);
      }
    }
    look(0, names.size() / threads);
    for (std::thread& h : helpers) h.join();
    return out;
  }

 private:
  std::string path_;
  platform::Folder folder_;
};

std::string signature(const GameFile& f) {
  return std::to_string(f.size) + ":" + std::to_string(f.mtime);
}

json::object load_cache(const std::string& dir) {
  try {
    // The cache lives for one scan and is let go of whole: one growing block of memory
    // holds it, rather than an allocation for each of its thousands of strings.
    json::storage_ptr sp = json::make_shared_resource<json::monotonic_resource>();
    json::value v(sp);  // the same memory as the parse, so nothing is copied over
    if (platform::parse_json(platform::read_file(join(dir, CACHE_NAME)), v, sp) && v.is_object()) {
      return std::move(v.get_object());
    }
  } catch (const std::exception&) {
    // A missing or unreadable cache is an empty one.
  }
  return {};
}

// `text`: the cache object in the JSON text form.
void save_cache(const std::string& dir, const std::string& text) {
  try {
    platform::write_file(join(dir, CACHE_NAME), text);
  } catch (const std::exception&) {
    // A read-only library still lists; the next scan reads the images again.
  }
}

// What a scan learns of one file by opening it.
struct Learned {
  GameInfo info;
  std::optional<std::string> cso_problem;
};

// Whether the firmware check applies to files of this (lower-case) extension.
bool compressed_ext(std::string_view ext) { return ext == ".cso" || ext == ".zso"; }

// What is cached for the file when the value is a hit for this signature. A CSO or ZSO
// needs its firmware check in the value too (caches written before the check have none).
std::optional<Learned> cache_hit(const json::object& cache, const std::string& name,
                                 const std::string& sig, bool compressed) {
  auto it = cache.find(name);
  if (it == cache.end() || !it->value().is_object()) return std::nullopt;
  const json::object& v = it->value().get_object();
  const json::value* s = v.if_contains("sig");
  const json::value* title = v.if_contains("title");
  const json::value* gid = v.if_contains("game_id");
  if (!s || !s->is_string() || s->get_string() != sig) return std::nullopt;
  // Values of another type than this system writes are treated like missing ones.
  if (!title || !title->is_string() || !gid || !(gid->is_string() || gid->is_null())) {
    return std::nullopt;
  }
  const json::value* problem = v.if_contains("cso_problem");
  if (compressed && !(problem && (problem->is_string() || problem->is_null()))) {
    return std::nullopt;
  }
  Learned learned;
  learned.info.title = std::string(title->get_string());
  if (gid->is_string()) learned.info.game_id = std::string(gid->get_string());
  if (compressed && problem->is_string()) learned.cso_problem = std::string(problem->get_string());
  return learned;
}

void append_nullable(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    platform::append_json_string(out, *s);
  } else {
    out += "null";
  }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string string_member(const json::value& item, std::string_view key) {
  const json::object* o = item.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) throw Error("plan item without \"" + std::string(key) + "\"");
  return std::string(v->get_string());
}

}  // namespace

std::vector<LibraryEntry> scan_library(const std::string& directory) {
  if (!platform::is_dir(directory)) {
    throw NotFound("Library folder not found: " + platform::short_path(directory));
  }
  json::object cache = load_cache(directory);
  Folder folder(directory);
  std::vector<std::string> names = folder.sorted_names();
  // The new cache, written as text straight away: the same bytes as the object
  // {name: {"sig", "title", "game_id"}} in the text form, without building that object.
  std::string fresh = "{";
  fresh.reserve(names.size() * 96 + 2);
  std::vector<LibraryEntry> entries;
  entries.reserve(names.size());
  std::vector<Looked> looked = folder.game_files(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto& f = looked[i].get();
    if (!f) continue;
    std::string sig = signature(*f);
    const std::string ext = platform::ascii_lower(f->ext);
    const bool compressed = compressed_ext(ext);
    Learned learned;
    if (auto hit = cache_hit(cache, name, sig, compressed)) {
      learned = std::move(*hit);
    } else {
      learned.info = game_info(f->path);
      if (compressed) learned.cso_problem = cso::firmware_problem(f->path);
    }
    GameInfo& info = learned.info;
    if (fresh.size() > 1) fresh += ", ";
    platform::append_json_string(fresh, name);
    fresh += ": {\"sig\": \"";
    fresh += sig;  // digits and a colon only
    fresh += "\", \"title\": ";
    append_nullable(fresh, info.title);
    fresh += ", \"game_id\": ";
    append_nullable(fresh, info.game_id);
    if (compressed) {
      fresh += ", \"cso_problem\": ";
      append_nullable(fresh, learned.cso_problem);
    }
    fresh += '}';
    entries.push_back(LibraryEntry{name, std::move(f->path), f->size, ext.substr(1),
                                   std::move(info.title).value_or(""), std::move(info.game_id),
                                   std::move(learned.cso_problem)});
  }
  fresh += '}';
  save_cache(directory, fresh);
  return entries;
}

std::vector<OrganizeItem> plan_organize(const std::string& directory,
                                        const OrganizeOptions& options) {
  std::vector<OrganizeItem> plan;
  PlannedDisk disk;
  for (const LibraryEntry& e : scan_library(directory)) {
    std::optional<std::string> chosen = options.name ? options.name(e) : std::nullopt;
    std::string proposed =
        chosen ? std::move(*chosen) : suggest_name(GameInfo{e.title, e.game_id}, extension(e.name));
    if (proposed == e.name) continue;
    OrganizeItem item{e.path, e.name, std::move(proposed), std::nullopt, std::nullopt};
    // The checks of apply_organize, against the disk as the items before this one leave it.
    std::string target = e.path.substr(0, e.path.size() - e.name.size()) + item.proposed;
    if (!disk.exists(item.path, true)) {
      item.skip = "source missing";
    } else if (target != item.path && disk.exists(target, false)) {
      item.skip = "target exists";
      item.clash = name_of(disk.taker(target));
    } else {
      disk.move(item.path, target, item.current);
    }
    plan.push_back(std::move(item));
  }
  return plan;
}

OrganizeResult apply_organize(const json::array& plan) {
  OrganizeResult result;
  for (const json::value& item : plan) {
    std::string source = string_member(item, "path");
    std::string proposed = string_member(item, "proposed");
    std::string name = last_component(source);
    if (name.empty() || has_nul(source)) {
      throw Error("plan item without a usable path: " + platform::short_path(source));
    }
    if (proposed.empty() || proposed == "." || proposed.find('/') != std::string::npos ||
        has_nul(proposed)) {
      throw Error("plan item with an unusable proposed name: " + platform::short_path(proposed));
    }
    std::string target = source.substr(0, source.size() - name.size()) + proposed;
    if (!platform::exists(source)) {
      result.skipped.push_back({name, "source missing"});
      continue;
    }
    // A dangling link under the target name is a name taken all the same.
    if (target != source && platform::exists(target, false)) {
      result.skipped.push_back({name, "target exists"});
      continue;
    }
    std::error_code ec;
    platform::rename_over(source, target, ec);
    if (ec) platform::throw_os_error(ec, source);
    result.renamed.push_back({name, proposed});
  }
  return result;
}

std::vector<IngestItem> plan_ingest(const std::string& src_dir, const std::string& library_dir) {
  if (!platform::is_dir(src_dir)) {
    throw NotFound("Source folder not found: " + platform::short_path(src_dir));
  }
  platform::make_dirs(library_dir);
  // Game id -> the first file name holding it: the library's game files by the id in their
  // names, where the convention puts it (no image is opened and the library's cache is left
  // alone), then the plan's dumps.
  std::map<std::string, std::string> holder;
  for (const std::string& name : Folder(library_dir).sorted_names()) {
    if (!is_game_ext(extension(name))) continue;
    if (auto id = find_game_id(stem(name))) holder.emplace(*id, name);
  }
  std::vector<IngestItem> plan;
  PlannedDisk disk;
  Folder folder(src_dir);
  std::vector<std::string> names = folder.sorted_names();
  std::vector<Looked> looked = folder.game_files(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto& f = looked[i].get();
    if (!f) continue;
    GameInfo info = game_info(f->path);
    std::string proposed = suggest_name(info, f->ext);
    std::string target = join(library_dir, proposed);
    IngestItem item{
        f->path,      name,   std::move(proposed), std::move(target), info.title.value_or(""),
        info.game_id, f->size};
    // The job's check, against the library as the items before this one leave it.
    if (disk.exists(item.target, false)) {
      item.skip = "target exists";
      item.clash = name_of(disk.taker(item.target));
    } else {
      disk.move(item.path, item.target, item.current);
      if (item.game_id && !item.game_id->empty()) {
        auto [it, first] = holder.emplace(*item.game_id, item.current);
        if (!first) item.same_game = it->second;
      }
    }
    plan.push_back(std::move(item));
  }
  return plan;
}

bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return platform::is_dir(a) && platform::is_dir(b) && fs::equivalent(a, b, ec) && !ec;
}

}  // namespace tess::psp::library
