// Start-up: the address and port, the web client's folder, binding with fallback ports,
// the accept loop (one detached thread per connection), the crash log, and main's sequence.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/handler.hpp"

namespace tess::server {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 8787;

// Converts a port setting like Python's int(): white space around an optional sign and
// decimal digits. Throws std::invalid_argument otherwise (the empty text included).
int parse_port(std::string_view text);

// TESSARINE_PORT, else 8787. Throws std::invalid_argument for a value that is not a
// decimal integer.
int port();

// The folder that holds the program's data files (the executable's folder), and the web
// client's folder in it.
std::filesystem::path base_dir();
std::filesystem::path web_dir();

struct Server {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::unique_ptr<Handler> handler;
  std::atomic<bool> stopping{false};
};

// Binds HOST on `port`, port + 1, port + 2, port + 3, then any free port. Candidates outside
// 0..65535 count as ones that cannot be bound. Throws Error("Could not bind a local port").
std::unique_ptr<Server> bind_server(int port, const std::filesystem::path& web_dir);

// Accepts connections until `stop_serving` is called, handing each to its own detached
// thread.
void serve(Server& server);

// Ends serve(): marks the server as stopping and wakes the accept call.
void stop_serving(Server& server);

// Serves one connection until the client closes it or an answer closes it.
void serve_connection(boost::asio::ip::tcp::socket socket, const Handler& handler);

// The crash log's path, creating its folder: the host's log folder when it has one, else the
// settings folder.
std::filesystem::path log_path();

// Replaces the crash log's contents; failures are ignored.
void write_crash_log(const std::string& text);

// How the program serves: the preferred port (bound as `bind_server` says), the web
// client's folder, and whether the browser is opened at the server's address.
struct StartOptions {
  int port = DEFAULT_PORT;
  std::filesystem::path web_dir;
  bool open_browser = true;
};

// The start-up sequence: bind, banner, browser, serve until SIGINT or SIGTERM, which cancel
// the running jobs and wait (up to 5 seconds) for them to end. Returns the exit status.
int run_main(const StartOptions& options);

}  // namespace tess::server
