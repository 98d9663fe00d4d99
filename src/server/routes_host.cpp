// What the host offers the client (its name, native choosers, the eject tool), the folder
// browser that the client shows where there are no native choosers, and what a typed path
// names (so the client can refuse a card or setting path before it is used).

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <filesystem>

#include "platform/desktop_host.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "psp/config.hpp"
#include "psp/volumes.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The first "path" value of the query, decoded by the form rules; none when there is none.
std::optional<std::string> query_path(std::string_view query) {
  if (!boost::urls::parse_query(query)) return std::nullopt;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : boost::urls::params_view(query, form)) {
    if (param.key == "path") return platform::sanitize_utf8(param.value);
  }
  return std::nullopt;
}

// An absolute folder in its plain form: no ".", "..", repeated or trailing "/" ("/" stays).
std::string plain_folder(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

json::object place(std::string_view name, const std::string& path) {
  return {{"name", name}, {"path", path}};
}

// Home, the library folder when one is set, and the mounted cards, each once.
json::array places() {
  json::array out;
  auto add = [&](std::string_view name, const std::string& path) {
    for (const auto& p : out) {
      if (p.at("path").as_string() == path) return;
    }
    out.push_back(place(name, path));
  };
  add("Home", plain_folder(platform::home_dir()));
  try {
    json::object cfg = psp::config::load();
    const json::value* library = cfg.if_contains("library_dir");
    if (truthy(library) && library->is_string() &&
        fs::path(library->get_string().c_str()).is_absolute()) {
      add("Library", plain_folder(std::string(library->get_string())));
    }
  } catch (const std::exception&) {
  }
  try {
    for (const auto& v : psp::volumes::list_volumes()) add(v.name, v.path);
  } catch (const std::exception&) {
  }
  return out;
}

Answer get_host(const Request&) {
  const platform::DesktopHost& host = platform::desktop_host();
  std::optional<std::string> eject = host.eject_tool();
  json::object o;
  o["os"] = host.os_name();
  o["native_choosers"] = host.has_native_choosers();
  o["eject"] = eject ? json::value(*eject) : json::value(nullptr);
  return json_answer(o);
}

Answer get_browse(const Request& req) {
  std::string asked = query_path(req.query).value_or("");
  std::string text = asked.empty() ? "~" : asked;
  fs::path path;
  if (text == "~" || text.starts_with("~/")) {
    path = platform::home_dir() / text.substr(std::min<std::size_t>(text.size(), 2));
  } else {
    path = text;
  }
  std::optional<platform::FileStatus> st;
  // The system would see only the part before a NUL, and list another folder.
  if (!platform::has_nul(text) && path.is_absolute()) st = platform::try_file_status(path);
  if (!st) return json_error("Folder not found: " + asked, 400);
  std::string folder = plain_folder(path);
  if (st->kind != platform::FileKind::folder) {
    folder = plain_folder(fs::path(folder).parent_path());
  }

  struct Entry {
    std::string name;
    bool dir;
    std::optional<std::uint64_t> size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Hidden names stay hidden; a name that is not UTF-8 cannot travel as JSON text.
    if (name.starts_with(".") || !platform::is_valid_utf8(name)) continue;
    auto entry = platform::try_file_status(it->path());
    bool dir = entry && entry->kind == platform::FileKind::folder;
    std::optional<std::uint64_t> size;
    if (entry && entry->kind == platform::FileKind::regular) size = entry->size;
    entries.push_back({std::move(name), dir, size});
  }
  if (ec) platform::throw_os_error(ec.value(), folder);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    std::string la = platform::to_lower(a.name), lb = platform::to_lower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });

  json::array list;
  for (const auto& e : entries) {
    list.push_back({{"name", e.name},
                    {"path", folder == "/" ? "/" + e.name : folder + "/" + e.name},
                    {"dir", e.dir},
                    {"size", e.size ? json::value(*e.size) : json::value(nullptr)}});
  }
  json::object o;
  o["path"] = folder;
  o["parent"] = folder == "/" ? json::value(nullptr)
                              : json::value(plain_folder(fs::path(folder).parent_path()));
  o["entries"] = std::move(list);
  o["places"] = places();
  return json_answer(o);
}

// Whether `path` is `folder` or lies inside it, compared by whole components.
bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// The mounted card that holds `path` (as typed, or with its links resolved): the innermost
// one when mounts nest.
json::value volume_of(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  std::string real = ec ? path : plain_folder(resolved);
  std::optional<psp::volumes::VolumeRecord> best;
  try {
    for (auto& v : psp::volumes::list_volumes()) {
      if (!within(path, v.path) && !within(real, v.path)) continue;
      if (!best || v.path.size() > best->path.size()) best = std::move(v);
    }
  } catch (const std::exception&) {
    // A host that cannot list its mounts holds no cards.
  }
  if (!best) return nullptr;
  return json::object{{"name", best->name}, {"path", best->path}};
}

// What a typed path names: whether something is there, a folder or a file, whether that file
// is a program this user may run, and the mounted card it lies on. "~" stands for home. The
// answer's "path" is the absolute plain form that was looked at, for the client to use.
Answer get_path_info(const Request& req) {
  std::string asked = query_path(req.query).value_or("");
  if (asked.empty()) return json_error("no path given", 400);
  fs::path path = asked;
  if (asked == "~" || asked.starts_with("~/")) {
    path = platform::home_dir() / asked.substr(std::min<std::size_t>(asked.size(), 2));
  }
  if (!path.is_absolute()) return json_error("Not a full path: " + asked, 400);
  std::string plain = plain_folder(path);

  // A path with a NUL names nothing (the platform's calls see no file there).
  auto st = platform::try_file_status(plain);
  bool exists = st.has_value();
  json::value kind = nullptr;
  bool executable = false;
  if (exists) {
    if (st->kind == platform::FileKind::folder) {
      kind = "folder";
    } else if (st->kind == platform::FileKind::regular) {
      kind = "file";
      executable = platform::is_executable(plain);
    } else {
      kind = "other";
    }
  }
  json::object o;
  o["path"] = plain;
  o["exists"] = exists;
  o["kind"] = kind;
  o["executable"] = executable;
  o["volume"] = platform::has_nul(plain) ? json::value(nullptr) : volume_of(plain);
  return json_answer(o);
}

}  // namespace

void add_host_routes(RouteTable& table) {
  table.get.emplace_back("/api/host", get_host);
  table.get.emplace_back("/api/browse", get_browse);
  table.get.emplace_back("/api/path-info", get_path_info);
}

}  // namespace tess::server
