// The session loop: read a request, let the handler answer it, write the answer in one
// write. Uses the error_code overloads throughout: a client that went away must never
// throw here.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/json_text.hpp"
#include "platform/socket.hpp"
#include "platform/text.hpp"
#include "server/app.hpp"

namespace tess::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Far more than any request of the client needs (an organize or ingest plan of a library of
// tens of thousands of games); a larger body is refused before it is read.
constexpr std::uint64_t BODY_LIMIT = 8ull << 20;

// After refusing a body, what the client still sends is read and dropped for a while before
// the connection closes: closing with unread data would reset the connection, and the
// client could lose the answer before it reads it.
constexpr std::chrono::milliseconds LINGER_IDLE{1000};
constexpr auto LINGER_TOTAL = std::chrono::seconds(5);

const std::string& http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    // The date in the form HTTP wants, always in English and in UTC, whatever the locale.
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const auto secs = floor<seconds>(system_clock::from_time_t(now));
    const auto day = floor<days>(secs);
    const year_month_day ymd(day);
    const hh_mm_ss hms(secs - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  DAYS[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                  MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    cached = buf;
    cached_at = now;
  }
  return cached;
}

// read_json: a missing or empty body is the empty object; an unreadable body (not UTF-8,
// not JSON) is the empty object too; any JSON value is passed on, whatever its type.
json::value read_json(const std::string& body) {
  if (body.empty()) return json::object();
  json::value v;
  if (platform::parse_json(body, v)) return v;
  return json::object();
}

// The status line and the headers; the body follows them in the same write.
std::string serialize_head(const Answer& answer, bool close) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(answer.status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(answer.status));
  out += "\r\nServer: Tessarine\r\nDate: ";
  out += http_date();
  if (!answer.content_type.empty()) {
    out += "\r\nContent-Type: ";
    out += answer.content_type;
  }
  out += "\r\nContent-Length: ";
  out += std::to_string(answer.body.size());
  for (const auto& [name, value] : answer.headers) {
    out += "\r\n";
    out += name;
    out += ": ";
    out += value;
  }
  if (close) out += "\r\nConnection: close";
  out += "\r\n\r\n";
  return out;
}

// The answer in one gathering write: the head and the body go out together, and a large
// body is not copied behind the head first.
void write_answer(tcp::socket& socket, const Answer& answer, bool head, bool close,
                  beast::error_code& ec) {
  std::string bytes = serialize_head(answer, close);
  std::array<asio::const_buffer, 2> buffers{
      asio::buffer(bytes), asio::buffer(answer.body.data(), head ? 0 : answer.body.size())};
  asio::write(socket, buffers, ec);
}

// A head longer than this is left for the parser to refuse.
constexpr std::size_t HEAD_LIMIT = 64 * 1024;

// Reads what the client sent next into the buffer, waiting at most `limit` for it. False
// when the connection ended or failed, or stayed silent that long (timed_out).
bool read_more(tcp::socket& socket, beast::flat_buffer& buffer, std::chrono::milliseconds limit,
               beast::error_code& ec) {
  if (!platform::wait_readable(socket.native_handle(), limit)) {
    ec = asio::error::timed_out;
    return false;
  }
  std::size_t n = socket.read_some(buffer.prepare(64 * 1024), ec);
  if (ec) return false;
  buffer.commit(n);
  return true;
}

// Reads until the buffer holds a whole request head (or too long a one). False when the
// connection ended, failed or stayed silent for `limit` first.
bool read_head(tcp::socket& socket, beast::flat_buffer& buffer, std::chrono::milliseconds limit,
               beast::error_code& ec) {
  for (;;) {
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (data.find("\r\n\r\n") != std::string_view::npos || data.size() > HEAD_LIMIT) return true;
    if (!read_more(socket, buffer, limit, ec)) return false;
  }
}

// Feeds the parser from the buffer and the socket until the request is whole. The head is
// parsed first: a Content-Length over the limit fails there, before any of the body is
// read; a chunked body fails once it passes the limit.
void read_request(tcp::socket& socket, beast::flat_buffer& buffer,
                  http::request_parser<http::string_body>& parser, std::chrono::milliseconds limit,
                  beast::error_code& ec) {
  for (;;) {
    if (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        return;
      }
      if (parser.is_done()) return;
      if (used > 0) continue;
    }
    if (!read_more(socket, buffer, limit, ec)) {
      if (ec == asio::error::eof) {
        ec = {};
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) ec = http::error::partial_message;
      }
      return;
    }
  }
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// A "Content-Length" with an empty value counts as 0, but the parser refuses the request
// outright: such a header of the first head in the buffer is given the value 0 before the
// parser sees it.
void normalize_empty_length(beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return;
  std::string head;
  bool changed = false;
  std::size_t pos = data.find("\r\n");  // after the request line
  head.append(data.substr(0, pos + 2));
  for (pos += 2; pos < head_end + 2;) {
    std::size_t end = data.find("\r\n", pos);
    std::string_view line = data.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "x" : line.substr(colon + 1);
    while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);
    if (value.empty() && platform::ascii_lower(line.substr(0, colon)) == "content-length") {
      head += "Content-Length: 0";
      changed = true;
    } else {
      head += line;
    }
    head += "\r\n";
    pos = end + 2;
  }
  if (!changed) return;
  head += data.substr(head_end + 2);  // the blank line, the body and anything after it
  buffer.consume(buffer.size());
  auto room = buffer.prepare(head.size());
  std::memcpy(room.data(), head.data(), head.size());
  buffer.commit(head.size());
}

// Refuses a body over BODY_LIMIT with 413, closes the sending side, then drops what the
// client goes on sending (never keeping more than one small buffer of it) until it closes
// the connection, stops sending for a while, or the time is up.
void refuse_body(tcp::socket& socket) {
  beast::error_code ec;
  write_answer(socket, json_error("request body too large", 413), false, true, ec);
  if (ec) return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + LINGER_TOTAL;
  std::array<char, 64 * 1024> sink;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!platform::wait_readable(socket.native_handle(), LINGER_IDLE)) break;
    socket.read_some(asio::buffer(sink), ec);
    if (ec) break;
  }
}

}  // namespace

void serve_connection(tcp::socket socket, const Handler& handler) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  // A client that sends nothing for this long loses the connection (and its thread): between
  // requests, and within one.
  const std::chrono::milliseconds limit = handler.idle_timeout();
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(BODY_LIMIT);
    if (!read_head(socket, buffer, limit, ec) && buffer.size() == 0) break;
    if (ec == asio::error::timed_out) break;
    normalize_empty_length(buffer);
    read_request(socket, buffer, parser, limit, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::timed_out) {
      break;
    }
    if (ec == http::error::body_limit) {
      refuse_body(socket);
      break;
    }
    if (ec) {
      // A Content-Length that is not a decimal integer ends the connection without an
      // answer. Other malformed requests get the plain 400.
      if (ec != http::error::bad_content_length && ec != asio::error::connection_reset &&
          ec != asio::error::operation_aborted) {
        write_answer(socket, plain_error(400), false, true, ec);
      }
      break;
    }
    auto& msg = parser.get();

    Request req;
    req.method = msg.method();
    req.target = std::string(msg.target());
    auto [route, query] = split_target(req.target);
    req.route = std::move(route);
    req.query = std::move(query);
    req.headers = &msg.base();
    if (req.method == http::verb::post) req.body = read_json(msg.body());

    Answer answer = handler.handle(req);
    bool close = answer.close || !msg.keep_alive();
    write_answer(socket, answer, req.method == http::verb::head, close, ec);
    if (ec || close) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace tess::server
