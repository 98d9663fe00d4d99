#include <atomic>
#include <boost/json.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/errors.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "psp/card_contents.hpp"
#include "psp/volumes.hpp"
#include "psp/writers.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"

namespace tess::server {

namespace json = boost::json;
namespace card_contents = psp::card_contents;

namespace {

// The first "card" value of the query, decoded by the form rules; empty when there is none.
std::string query_card(std::string_view query) {
  if (!boost::urls::parse_query(query)) return {};
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto& param : boost::urls::params_view(query, form)) {
    if (param.key == "card") return platform::sanitize_utf8(param.value);
  }
  return {};
}

std::string card_of(const Request& req) {
  const json::value* card = member(req, "card");
  if (!truthy(card) || !card->is_string()) return {};
  return std::string(card->get_string());
}

// How long a finished view of a card answers later requests while the card looks unchanged.
constexpr std::chrono::milliseconds VIEW_FRESH{2000};
// Seconds since its folders last changed after which a card's view may be kept.
constexpr double SETTLED_AFTER = 1.0;

// Views of cards. Reading a card walks it and reads every game's header, which takes long
// on a slow card and competes with a copy to it; so the requests for one card that arrive
// while it is read share that one reading, and its answer serves the requests of the next
// moments as long as the card's main folders are unchanged, nothing was cleaned or removed
// through this server and no job has ended. Any thread.
class CardViews {
 public:
  Answer get(const std::string& card) {
    const Signature now_sig = signature(card);
    std::promise<Answer> promise;
    std::shared_future<Answer> shared;
    std::uint64_t mine = 0;
    {
      std::lock_guard hold(lock_);
      const auto now = std::chrono::steady_clock::now();
      auto it = views_.find(card);
      if (it != views_.end() && it->second.sig == now_sig &&
          (it->second.reading || now - it->second.done_at < VIEW_FRESH)) {
        shared = it->second.answer;
      } else {
        std::erase_if(views_, [&](const auto& v) {
          return !v.second.reading && now - v.second.done_at >= VIEW_FRESH;
        });
        views_[card] = View{promise.get_future().share(), now_sig, {}, true, ++readings_};
      }
      mine = readings_;
    }
    if (shared.valid()) return shared.get();
    Answer answer = read(card);
    promise.set_value(answer);
    std::lock_guard hold(lock_);
    auto it = views_.find(card);
    if (it != views_.end() && it->second.reading && it->second.reading_id == mine) {
      it->second.reading = false;
      // A folder changed just now may change again within the resolution of its time: such a
      // view serves only the requests that shared its reading.
      it->second.done_at = settled(now_sig) ? std::chrono::steady_clock::now()
                                            : std::chrono::steady_clock::time_point();
    }
    return answer;
  }

  // After a change made through this server: the next request reads the card again.
  void forget() { changes_.fetch_add(1); }

 private:
  // What says that a card is as it was: the change times of its folders that hold games, and
  // the changes made through this server.
  struct Signature {
    std::vector<std::optional<double>> times;
    std::uint64_t changes = 0;
    std::uint64_t jobs = 0;
    bool operator==(const Signature&) const = default;
  };
  struct View {
    std::shared_future<Answer> answer;
    Signature sig;
    std::chrono::steady_clock::time_point done_at;
    bool reading = false;
    std::uint64_t reading_id = 0;
  };

  Signature signature(const std::string& card) const {
    Signature sig;
    // Counted first: a change that lands while the folders are looked at moves them again.
    sig.changes = changes_.load();
    sig.jobs = jobs_ended();
    const std::filesystem::path root(card);
    for (const char* rel : {"", "ISO", "PSP", "PSP/GAME"}) {
      sig.times.push_back(platform::modified_time(*rel ? root / rel : root));
    }
    return sig;
  }

  // Whether every folder of the signature was last changed a while ago.
  static bool settled(const Signature& sig) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& t : sig.times) {
      if (t && now - *t < SETTLED_AFTER) return false;
    }
    return true;
  }

  static Answer read(const std::string& card) {
    try {
      return json_answer(json::value_from(card_contents::read_card(card)));
    } catch (const NotFound& e) {
      return json_error(e.what(), 400);
    } catch (const std::exception& e) {
      return json_error(e.what(), 500);
    } catch (...) {
      return json_error("unknown failure", 500);
    }
  }

  std::mutex lock_;
  std::map<std::string, View> views_;
  std::uint64_t readings_ = 0;  // under lock_
  std::atomic<std::uint64_t> changes_{0};
};

CardViews& card_views() {
  static auto* views = new CardViews;
  return *views;
}

// Marks the views of cards out of date when it goes, after a route has changed a card
// (whether it succeeded or not).
struct ForgetViews {
  ~ForgetViews() { card_views().forget(); }
};

Answer get_card(const Request& req) {
  std::string card = query_card(req.query);
  if (card.empty()) return json_error("no card selected", 400);
  return card_views().get(card);
}

Answer post_clean(const Request& req) {
  std::string card = card_of(req);
  if (card.empty()) return json_error("no card selected", 400);
  if (auto why = psp::volumes::card_refusal(card, psp::volumes::CardUse::contents)) {
    return json_error(*why, 400);
  }
  ForgetViews after;
  return json_answer(json::value_from(card_contents::clean_card(card)));
}

// The games to remove: "ids" (the exact names the card view gives each game) or "paths"
// (the paths it shows). A path that names two files is refused; an id never does.
Answer post_remove(const Request& req) {
  std::string card = card_of(req);
  if (card.empty()) return json_error("no card selected", 400);
  const json::value* ids = member(req, "ids");
  const bool by_id = truthy(ids);
  const json::value* list = by_id ? ids : member(req, "paths");
  if (!truthy(list)) return json_error("no games selected", 400);
  if (!list->is_array()) {
    return json_error(by_id ? "ids is not a list" : "paths is not a list", 400);
  }
  std::vector<std::string> paths;
  for (const json::value& p : list->get_array()) {
    std::optional<std::string> path;
    if (p.is_string()) {
      path = by_id ? platform::unescape_path_bytes(p.get_string())
                   : std::optional<std::string>(p.get_string());
    }
    if (!path) return json_error("Not a game on this card: " + json::serialize(p), 400);
    paths.push_back(std::move(*path));
  }
  if (auto why = psp::volumes::card_refusal(card, psp::volumes::CardUse::contents)) {
    return json_error(*why, 400);
  }
  if (!by_id) {
    if (auto why = card_contents::ambiguity(card, paths)) return json_error(*why, 400);
  }
  if (auto why = card_contents::refusal(card, paths)) return json_error(*why, 400);
  ForgetViews after;
  try {
    return json_answer(json::value_from(card_contents::remove_games(card, paths)));
  } catch (const psp::writers::Busy& e) {
    return json_error(e.what(), 409);
  }
}

}  // namespace

void add_card_contents_routes(RouteTable& table) {
  table.get.emplace_back("/api/card", get_card);
  table.post.emplace_back("/api/card/clean", post_clean);
  table.post.emplace_back("/api/card/remove", post_remove);
}

}  // namespace tess::server
