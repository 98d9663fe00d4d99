/*
 * Turns one parsed request into one answer and gives routes small helpers for building answers and
 * reading bodies and queries. handle first checks the Host and Origin headers, then sends GET and
 * POST to do_get and do_post. Other methods get the plain 501. GETs outside "/api" become files
 * under the web directory through serve_static. API paths are looked up in route_table, exact
 * paths before patterns. Exceptions that routes throw become JSON error answers, while refusals
 * and unmatched routes get the plain HTML error that closes the connection. The only state is the
 * options and the web directory resolved once at construction.
 */
#include "server/handler.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <map>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"

namespace tess::server {

namespace http = boost::beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;

Answer json_answer(const json::value& v, unsigned status) {
  Answer a;
  a.status = status;
  a.content_type = "application/json";
  a.body = platform::to_json_text(v);
  return a;
}

Answer json_error(std::string_view message, unsigned status) {
  json::object o;
  o["error"] = message;
  return json_answer(o, status);
}

Answer plain_error(unsigned status) {
  // Beast's reason phrase for the code, so 404 gives the title and heading "404 Not Found".
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  std::string code = std::to_string(status);
  Answer a;
  a.status = status;
  a.content_type = "text/html;charset=utf-8";
  a.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + code +
           " " + std::string(reason) + "</title></head>\n<body><h1>" + code + " " +
           std::string(reason) + "</h1></body>\n</html>\n";
  // The session loop ends the connection after writing an answer with close set.
  a.close = true;
  return a;
}

const json::value* member(const Request& req, std::string_view key) {
  if (!req.body.is_object()) throw Error("request body is not a JSON object");
  return req.body.get_object().if_contains(key);
}

std::string member_string(const Request& req, std::string_view key) {
  const json::value* v = member(req, key);
  // Absent, null, numbers and empty strings all give "", so callers cannot tell them apart.
  if (v && v->is_string()) return std::string(v->get_string());
  return {};
}

std::string query_value(std::string_view query, std::string_view key) {
  // An ill-formed query gives "" before params_view ever walks it.
  if (!boost::urls::parse_query(query)) return {};
  boost::urls::encoding_opts form;
  // Form rules: "a+b" decodes to "a b".
  form.space_as_plus = true;
  for (const auto& param : boost::urls::params_view(query, form)) {
    // The first match wins: "k=1&k=2" gives "1".
    if (param.key == key) return platform::sanitize_utf8(param.value);
  }
  return {};
}

std::optional<Answer> refuse_card_with_nul(std::string_view card) {
  if (!platform::has_nul(card)) return std::nullopt;
  return json_error("Card path not found: " + platform::short_path(card), 400);
}

std::pair<std::string, std::string> split_target(std::string_view target) {
  std::string_view path = target;
  std::string_view query;
  // The fragment is cut first, so a "?" inside it never starts a query.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // Parameters after ";" in the last segment are not part of the route.
  auto last_slash = path.rfind('/');
  // The search starts at the last "/", so ";" in earlier segments stays in the route:
  // "/api/x;v=1?q=2#f" gives route "/api/x" and query "q=2", but "/a;b/c" keeps its ";".
  auto semi = path.find(';', last_slash == std::string_view::npos ? 0 : last_slash);
  if (semi != std::string_view::npos) path = path.substr(0, semi);
  return {std::string(path), std::string(query)};
}

std::string mime_type(const fs::path& path) {
  static const std::map<std::string, std::string> table = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "application/javascript"}, {".mjs", "application/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},       {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".map", "application/json"},
      {".wasm", "application/wasm"}, {".xml", "text/xml"},
      {".pdf", "application/pdf"},
  };
  // The lookup uses the lowered last extension: "LOGO.PNG" is image/png, and "a.tar.gz" and names
  // without an extension are application/octet-stream.
  auto it = table.find(platform::ascii_lower(path.extension().string()));
  return it == table.end() ? "application/octet-stream" : it->second;
}

Handler::Handler(HandlerOptions options)
    : options_(std::move(options)), resolved_web_dir_(platform::resolve_path(options_.web_dir)) {}

Answer Handler::handle(const Request& req) const {
  try {
    // The sender check comes before method dispatch, so a refused sender gets 403 whatever its
    // method.
    if (!sender_allowed(req)) return plain_error(403);
    if (req.method == http::verb::get) return do_get(req);
    if (req.method == http::verb::post) return do_post(req);
    // HEAD is answered here too, with 501.
    return plain_error(501);
  } catch (const std::exception& e) {
    return json_error(e.what(), 500);
  }
}

// A page on another site may post to this server (cross-site requests), and a hostile
// name that resolves to 127.0.0.1 may read from it (DNS rebinding). Browsers always send
// Host, and Origin on cross-origin requests, so both are held to the server's own names.
bool Handler::sender_allowed(const Request& req) const {
  // A request without a header set passes both checks.
  if (!req.headers) return true;
  auto host_it = req.headers->find(http::field::host);
  if (host_it != req.headers->end()) {
    std::string host = platform::ascii_lower(host_it->value());
    std::string name = host;
    // A bracketed IPv6 host: "[::1]:8080" gives name "[::1]" and rest ":8080". A rest that does
    // not start with ":" or holds a non-digit after it, such as "[::1]x", is refused.
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      name = close == std::string::npos ? host : host.substr(0, close + 1);
      std::string rest = close == std::string::npos ? "" : host.substr(close + 1);
      if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) !=
                                                  std::string::npos))
        return false;
    } else if (auto colon = host.find(':'); colon != std::string::npos) {
      name = host.substr(0, colon);
      // "localhost:80a" is refused, while "localhost:" with no digits passes.
      if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    }
    // Only these three names pass. A request with no Host header skips this check.
    if (name != "127.0.0.1" && name != "localhost" && name != "[::1]") return false;
  }
  auto origin_it = req.headers->find(http::field::origin);
  if (origin_it != req.headers->end()) {
    std::string origin = platform::ascii_lower(origin_it->value());
    std::string port = std::to_string(options_.port);
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) return false;
  }
  return true;
}

Answer Handler::serve_static(std::string_view rel_in) const {
  std::string_view rel = rel_in;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  // Leading slashes and one "web/" prefix are dropped, so "/", "/web/" and "web/" all serve
  // index.html, and "/web/app.js" serves "app.js".
  if (rel.empty()) rel = "index.html";
  if (rel.substr(0, 4) == "web/") rel.remove_prefix(4);
  if (rel.empty()) rel = "index.html";

  fs::path resolved = platform::resolve_path(options_.web_dir / fs::path(std::string(rel)));
  // Containment is tested after resolving, so "../x" that leaves the directory is a 404. So are
  // the directory itself, subdirectories and missing files.
  if (!platform::is_within(resolved, resolved_web_dir_) || resolved == resolved_web_dir_ ||
      !platform::is_regular_file(resolved)) {
    return plain_error(404);
  }
  Answer a;
  a.content_type = mime_type(resolved);
  a.body = platform::read_file(resolved);
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer Handler::do_get(const Request& req) const {
  const std::string& route = req.route;
  try {
    if (route == "/") return serve_static("index.html");
    // Any route starting with "/api", such as "/apiary", goes to the route table instead of the
    // files.
    if (route.compare(0, 4, "/api") != 0) return serve_static(route);
    const RouteTable& table = route_table();
    for (const auto& [path, fn] : table.get) {
      if (path == route) return fn(req);
    }
    // Patterns are tried in the order they were added, only after no exact path matched.
    for (const auto& pattern : table.get_patterns) {
      if (pattern.matches(route)) return pattern.fn(req);
    }
    return plain_error(404);
  } catch (const std::exception& e) {
    return json_error(e.what(), 500);
  }
}

Answer Handler::do_post(const Request& req) const {
  try {
    const RouteTable& table = route_table();
    for (const auto& [path, fn] : table.post) {
      if (path == req.route) return fn(req);
    }
    for (const auto& pattern : table.post_patterns) {
      if (pattern.matches(req.route)) return pattern.fn(req);
    }
    return plain_error(404);
  } catch (const NotFound& e) {
    // NotFound from a POST route answers 400, and other std::exception failures answer 500.
    return json_error(e.what(), 400);
  } catch (const std::exception& e) {
    return json_error(e.what(), 500);
  }
}

}  // namespace tess::server
