// Game saves: the card's save folders, their backups in the save store, and restores. The
// work is psp/saves; backups and restores run as jobs of kind "saves backup" and "saves
// restore" that report through the job's work port.
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "psp/saves.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;
namespace saves = psp::saves;

namespace {

std::string encoded(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

// Records carry the icon's file; the client is given the URL that serves it, or null.
void link_icon(json::object& record, std::string url) {
  record["icon"] = record["icon"].is_null() ? json::value(nullptr) : json::value(std::move(url));
}

// GET /api/card/saves?card=<path>: {"saves": [...]}.
Answer get_card_saves(const Request& req) {
  std::string card = query_value(req.query, "card");
  if (card.empty()) return json_error("no card selected", 400);
  std::vector<saves::CardSave> found;
  try {
    found = saves::list_card_saves(card);
  } catch (const NotFound& e) {
    return json_error(e.what(), 400);
  }
  json::array list;
  for (const auto& s : found) {
    json::object o = json::value_from(s).as_object();
    link_icon(o, "/api/saves/icon?card=" + encoded(card) + "&folder=" + encoded(s.folder));
    list.push_back(std::move(o));
  }
  return json_answer(json::object{{"saves", std::move(list)}});
}

// GET /api/saves: {"store": <folder>, "saves": [...]}.
Answer get_store(const Request&) {
  json::array list;
  for (const auto& s : saves::list_store()) {
    json::object o = json::value_from(s).as_object();
    link_icon(o, "/api/saves/icon?folder=" + encoded(s.folder) +
                     "&snapshot=" + encoded(s.snapshots.front().id));
    list.push_back(std::move(o));
  }
  return json_answer(
      json::object{{"store", saves::store_dir().string()}, {"saves", std::move(list)}});
}

// GET /api/saves/icon?card=&folder= (a save on a card) or ?folder=&snapshot= (one in the
// store): the ICON0.PNG, or the plain 404.
Answer get_save_icon(const Request& req) {
  std::string folder = query_value(req.query, "folder");
  std::string card = query_value(req.query, "card");
  std::optional<std::filesystem::path> file =
      card.empty() ? saves::snapshot_icon(folder, query_value(req.query, "snapshot"))
                   : saves::card_icon(card, folder);
  if (!file) return plain_error(404);
  Answer answer;
  answer.content_type = "image/png";
  try {
    answer.body = platform::read_file(*file);
  } catch (const NotFound&) {
    return plain_error(404);
  }
  // The same URL shows another icon once a restore has put another save in place.
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

// The card of a request that starts a job on it, or the answer that refuses it.
std::optional<Answer> refuse_card(const std::string& card) {
  if (card.empty()) return json_error("no card selected", 400);
  if (auto refused = refuse_card_with_nul(card)) return refused;
  if (!platform::is_dir(card))
    return json_error("Card path not found: " + platform::short_path(card), 400);
  if (psp::writers::being_checked(card)) return json_error("This card is being checked", 409);
  return std::nullopt;
}

// POST /api/saves/backup {"card", "folders": [...]}: every save of the card when "folders"
// is absent, null or empty.
Answer post_backup(const Request& req) {
  std::string card = member_string(req, "card");
  if (auto refused = refuse_card(card)) return *refused;
  std::vector<std::string> folders;
  if (const json::value* list = member(req, "folders"); list && !list->is_null()) {
    if (!list->is_array()) return json_error("folders is not a list", 400);
    for (const json::value& f : list->get_array()) {
      if (!f.is_string() || !saves::valid_folder_name(f.get_string())) {
        return json_error("Not a save folder: " + platform::short_path(json::serialize(f)), 400);
      }
      folders.emplace_back(f.get_string());
    }
  }
  auto job = new_job("saves backup");
  start(job, [card, folders](Job& j) { return json::value_from(saves::backup(card, folders, j)); });
  return job_started(*job);
}

// POST /api/saves/delete {"folder", "snapshot"}: {"ok": true} when that snapshot was removed.
Answer post_delete(const Request& req) {
  std::string folder = member_string(req, "folder");
  if (saves::valid_folder_name(folder) &&
      psp::writers::claimed_within(saves::store_dir() / folder)) {
    return json_error(folder + " is being written by another job", 409);
  }
  bool removed = saves::delete_snapshot(folder, member_string(req, "snapshot"));
  return json_answer(json::object{{"ok", removed}});
}

// POST /api/saves/restore {"card", "items": [{"folder", "snapshot"}, ...]}.
Answer post_restore(const Request& req) {
  std::string card = member_string(req, "card");
  if (auto refused = refuse_card(card)) return *refused;
  const json::value* list = member(req, "items");
  if (!platform::truthy(list)) return json_error("no saves selected", 400);
  if (!list->is_array()) return json_error("items is not a list", 400);
  std::vector<saves::RestoreItem> items;
  for (const json::value& v : list->get_array()) {
    const json::object* o = v.if_object();
    const json::value* folder = o ? o->if_contains("folder") : nullptr;
    const json::value* snapshot = o ? o->if_contains("snapshot") : nullptr;
    if (!folder || !snapshot || !folder->is_string() || !snapshot->is_string()) {
      return json_error("Not a backup: " + platform::short_path(json::serialize(v)), 400);
    }
    items.push_back({std::string(folder->get_string()), std::string(snapshot->get_string())});
  }
  auto job = new_job("saves restore");
  start(job, [card, items](Job& j) { return json::value_from(saves::restore(card, items, j)); });
  return job_started(*job);
}

}  // namespace

void add_saves_routes(RouteTable& table) {
  table.get.emplace_back("/api/card/saves", get_card_saves);
  table.get.emplace_back("/api/saves", get_store);
  table.get.emplace_back("/api/saves/icon", get_save_icon);
  table.post.emplace_back("/api/saves/backup", post_backup);
  table.post.emplace_back("/api/saves/delete", post_delete);
  table.post.emplace_back("/api/saves/restore", post_restore);
}

}  // namespace tess::server
