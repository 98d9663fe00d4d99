#include "psp/dump_verify.hpp"

#include <set>

#include "platform/errors.hpp"
#include "platform/file_read.hpp"
#include "psp/dump_hash.hpp"
#include "psp/naming.hpp"

namespace tess::psp::dump_verify {

namespace {

using dump_hash::HashCache;
using dump_hash::ImageHash;

// What judging needs, loaded once: the DATs in use, their matcher and the hash results.
struct Judge {
  explicit Judge(std::vector<dat::Dat> in_use = dat::load_dats())
      : dats(std::move(in_use)), matcher(dats), cache(HashCache::load()) {}
  Judge(const Judge&) = delete;  // the matcher points into `dats`
  Judge& operator=(const Judge&) = delete;

  std::vector<dat::Dat> dats;
  dat::Matcher matcher;
  HashCache cache;

  // The hash result of a file still as it was hashed, or nullptr.
  const ImageHash* hash_of(const library::LibraryEntry& e) const {
    try {
      return cache.find(e.path, platform::file_stamp(e.path), matcher.wants_md5());
    } catch (const std::exception&) {
      return nullptr;  // gone or unreadable since it was listed: not judged
    }
  }
  dat::Matcher::Match judge(const library::LibraryEntry& e, const ImageHash* h) const {
    if (!h) return {};
    return matcher.judge(h->image_size, &h->digests, e.game_id);
  }
};

void count(VerifyResult& r, const std::string& status) {
  if (status == "verified") {
    ++r.verified;
  } else if (status == "bad") {
    ++r.bad;
  } else {
    ++r.unknown;
  }
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, quotes doubled. Names
// come from DATs that others publish, and a spreadsheet would run a field that starts like
// a formula: such a field is kept as text by a leading "'".
void csv_field(std::string& out, std::string_view s) {
  std::string text;
  if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos) {
    text = "'";
  }
  text += s;
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void csv_line(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    csv_field(out, f);
  }
  out += "\r\n";
}

std::string_view or_empty(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace

VerifyResult verify_library(const std::string& directory, Work& work) {
  std::vector<library::LibraryEntry> entries = library::scan_library(directory);
  Judge judge;
  const bool md5 = judge.matcher.wants_md5();
  VerifyResult result;
  result.games = entries.size();

  // What to hash: the files whose stamp differs from their last hashing, with the size of
  // the image each holds.
  struct Todo {
    const library::LibraryEntry* entry;
    platform::FileStamp stamp;
    std::uint64_t bytes;
  };
  std::vector<Todo> todo;
  std::uint64_t total = 0;
  std::set<std::string> listed;
  for (const library::LibraryEntry& e : entries) {
    listed.insert(e.path);
    try {
      platform::FileStamp stamp = platform::file_stamp(e.path);
      if (judge.cache.find(e.path, stamp, md5)) {
        ++result.cached;
        continue;
      }
      std::uint64_t bytes = dump_hash::image_size(e.path);
      todo.push_back({&e, stamp, bytes});
      total += bytes;
    } catch (const Error& err) {
      work.log("cannot read " + e.name + ": " + err.what());
      result.unreadable.push_back(e.name);
    }
  }
  judge.cache.prune(directory, [&](const std::string& p) { return listed.contains(p); });

  work.plan(total, todo.size());
  work.phase("Hashing");
  for (const Todo& t : todo) {
    work.item(t.entry->name, t.bytes);
    try {
      ImageHash h = dump_hash::hash_image(t.entry->path, {.md5 = md5}, work);
      // A file written to while it was read has no one digest: it is hashed next time.
      if (platform::file_stamp(t.entry->path) == t.stamp) {
        judge.cache.put(t.entry->path, t.stamp, std::move(h));
        judge.cache.save();
      } else {
        work.log(t.entry->name + " changed while it was read; it is hashed again next time");
      }
      ++result.hashed;
    } catch (const Cancelled&) {
      throw;
    } catch (const Error& err) {
      work.log("cannot read " + t.entry->name + ": " + err.what());
      result.unreadable.push_back(t.entry->name);
    }
    work.item_done();
    work.keep(boost::json::object{{"hashed", result.hashed}});
  }
  // The pruned results go even when nothing was hashed.
  if (todo.empty()) {
    try {
      judge.cache.save();
    } catch (const Error&) {
      // Results of files that are gone cost only room; they go at the next save.
    }
  }

  for (const library::LibraryEntry& e : entries) {
    dat::Matcher::Match m = judge.judge(e, judge.hash_of(e));
    count(result, m.verdict.status);
    if (m.verdict.status == "bad") {
      work.log("bad dump: " + e.name + " is not " + *m.verdict.dat_name + " as the DAT knows it");
    }
  }
  work.log(std::to_string(result.verified) + " verified, " + std::to_string(result.bad) + " bad, " +
           std::to_string(result.unknown) + " unknown");
  return result;
}

std::vector<dat::Verdict> verdicts(const std::vector<library::LibraryEntry>& entries) {
  std::vector<dat::Verdict> out(entries.size());
  std::vector<dat::Dat> dats = dat::load_dats();
  if (dats.empty()) return out;
  Judge judge(std::move(dats));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out[i] = judge.judge(entries[i], judge.hash_of(entries[i])).verdict;
  }
  return out;
}

Report make_report(const std::string& directory) {
  Report report;
  report.library_dir = directory;
  std::vector<library::LibraryEntry> entries = library::scan_library(directory);
  Judge judge;
  for (const dat::Dat& d : judge.dats) report.dats.push_back(d.name);
  std::set<const dat::DatRom*> matched;
  for (const library::LibraryEntry& e : entries) {
    const ImageHash* h = judge.matcher.empty() ? nullptr : judge.hash_of(e);
    dat::Matcher::Match m = judge.judge(e, h);
    if (m.rom) matched.insert(m.rom);
    ReportItem item{e.name, e.path, e.size, e.title, e.game_id, m.verdict.status};
    if (m.dat) item.dat = m.dat->name;
    item.dat_name = m.verdict.dat_name;
    item.expected_name = m.verdict.expected_name;
    if (h) {
      item.crc32 = h->digests.crc32;
      item.md5 = h->digests.md5;
      item.sha1 = h->digests.sha1;
    }
    report.items.push_back(std::move(item));
  }
  for (const dat::Dat& d : judge.dats) {
    for (const dat::DatRom& r : d.roms) {
      if (matched.contains(&r)) continue;
      report.missing.push_back({d.name, r.game, r.name, r.size, r.game_id, r.crc, r.md5, r.sha1});
    }
  }
  return report;
}

std::string report_csv(const Report& report) {
  std::string out;
  csv_line(out, {"kind", "file", "path", "size", "title", "game_id", "status", "dat", "dat_name",
                 "expected_name", "crc32", "md5", "sha1"});
  for (const ReportItem& i : report.items) {
    csv_line(out, {"file", i.name, i.path, std::to_string(i.size), i.title, or_empty(i.game_id),
                   i.status, or_empty(i.dat), or_empty(i.dat_name), or_empty(i.expected_name),
                   or_empty(i.crc32), or_empty(i.md5), or_empty(i.sha1)});
  }
  for (const MissingGame& m : report.missing) {
    csv_line(out, {"missing", "", "", std::to_string(m.size), "", or_empty(m.game_id), "missing",
                   m.dat, m.game, m.name, or_empty(m.crc), or_empty(m.md5), or_empty(m.sha1)});
  }
  return out;
}

std::function<std::optional<std::string>(const library::LibraryEntry&)> dat_naming() {
  auto judge = std::make_shared<Judge>();
  return [judge](const library::LibraryEntry& e) -> std::optional<std::string> {
    if (judge->matcher.empty()) return std::nullopt;
    dat::Matcher::Match m = judge->judge(e, judge->hash_of(e));
    if (m.verdict.status != "verified") return std::nullopt;
    return naming::sanitize(naming::stem(*m.verdict.expected_name)) + naming::extension(e.name);
  };
}

}  // namespace tess::psp::dump_verify
