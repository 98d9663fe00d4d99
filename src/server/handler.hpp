// The request handler: from one parsed request to one answer.
//
// Routes never touch sockets: a route is a function from the request to an answer, and the
// session loop (http_session.cpp) reads requests and writes answers. The handler keeps no
// state between requests; one instance serves every connection and may be called from
// any number of connection threads at once.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess::server {

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string target;  // the request target as sent
  std::string route;   // the path without query, fragment or ";" parameters, not decoded
  std::string query;   // the raw query, without "?"
  boost::json::value body = boost::json::object();  // POST: the body as read_json gives it
  const boost::beast::http::fields* headers = nullptr;
};

struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the standard ones
  bool close = false;  // close the connection after this answer (plain error answers)
};

// A JSON answer: the value in the API's text form.
Answer json_answer(const boost::json::value& v, unsigned status = 200);
// The error object {"error": message} as a JSON answer.
Answer json_error(std::string_view message, unsigned status);
// The plain error answer: status and reason, a short HTML page, and the connection closed.
Answer plain_error(unsigned status);

// Reads member `key` of the body. Absent gives nullptr. A body that is not a JSON object
// is a failure (the error mapping answers it with 500), as it is for any route that reads
// members from it.
const boost::json::value* member(const Request& req, std::string_view key);
// The member as a string when it is one; otherwise the empty string.
std::string member_string(const Request& req, std::string_view key);

// The first value of `key` in a raw query, decoded by the form rules ("+" is a space,
// escapes are UTF-8, ill-formed UTF-8 replaced); empty when there is none or the query cannot
// be parsed.
std::string query_value(std::string_view query, std::string_view key);

// A path from a request that holds a NUL byte names no file: the system calls would see only
// the part before it. Job routes refuse such a card at once with 400 "Card path not
// found: {card}" (the path shortened), before anything is opened.
std::optional<Answer> refuse_card_with_nul(std::string_view card);

using RouteFn = std::function<Answer(const Request&)>;

// A route that serves every path beginning with `prefix` and ending with `suffix` (which do
// not overlap), for routes that carry an id in their path such as "/api/job/<id>/cancel".
struct PatternRoute {
  std::string prefix;
  std::string suffix;
  RouteFn fn;
  bool matches(std::string_view route) const {
    return route.size() >= prefix.size() + suffix.size() && route.starts_with(prefix) &&
           route.ends_with(suffix);
  }
};

// Exact routes are tried first, then the pattern routes in the order they were added.
struct RouteTable {
  std::vector<std::pair<std::string, RouteFn>> get;
  std::vector<std::pair<std::string, RouteFn>> post;
  std::vector<PatternRoute> get_patterns;
  std::vector<PatternRoute> post_patterns;
};

// The full route table, built once on first use from the feature areas' registrations.
const RouteTable& route_table();

inline constexpr std::chrono::seconds IDLE_TIMEOUT_DEFAULT{30};

struct HandlerOptions {
  std::filesystem::path web_dir;
  unsigned short port = 0;  // the bound port, for the Origin check
  // How long a connection may stay silent before it is closed.
  std::chrono::milliseconds idle_timeout{IDLE_TIMEOUT_DEFAULT};
};

class Handler {
 public:
  explicit Handler(HandlerOptions options);

  // Answers one request. Never throws.
  Answer handle(const Request& req) const;

  std::chrono::milliseconds idle_timeout() const { return options_.idle_timeout; }

  // Sends one file of the web client, or the plain 404.
  Answer serve_static(std::string_view rel) const;

 private:
  Answer do_get(const Request& req) const;
  Answer do_post(const Request& req) const;
  // The refusal of a request that may come from another site or name, or of a POST whose
  // body is not JSON; nullopt when the request may go on.
  std::optional<Answer> refuse_sender(const Request& req) const;

  HandlerOptions options_;
  std::filesystem::path resolved_web_dir_;
};

// Splits a request target into route and query by URL syntax.
std::pair<std::string, std::string> split_target(std::string_view target);

// The MIME type for a file name, by its extension without regard to case.
std::string mime_type(const std::filesystem::path& path);

}  // namespace tess::server
