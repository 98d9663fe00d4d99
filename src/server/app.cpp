#include "server/app.hpp"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/desktop_host.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/host.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "psp/config.hpp"
#include "server/jobs.hpp"

namespace tess::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

int parse_port(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) +
                                "'");
  }
  int value = std::stoi(std::string(digits));
  return negative ? -value : value;
}

int port() {
  const char* env = std::getenv("TESSARINE_PORT");
  return env ? parse_port(env) : DEFAULT_PORT;
}

fs::path base_dir() { return platform::executable_dir(); }
fs::path web_dir() { return base_dir() / "web"; }

std::unique_ptr<Server> bind_server(int port, const fs::path& web_dir) {
  auto server = std::make_unique<Server>();
  const long candidates[] = {port, port + 1L, port + 2L, port + 3L, 0};
  for (long candidate : candidates) {
    if (candidate < 0 || candidate > 65535) continue;
    boost::system::error_code ec;
    tcp::acceptor& acceptor = server->acceptor;
    tcp::endpoint endpoint(asio::ip::make_address_v4(HOST), static_cast<unsigned short>(candidate));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      server->port = acceptor.local_endpoint().port();
      server->handler = std::make_unique<Handler>(HandlerOptions{web_dir, server->port});
      return server;
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  throw Error("Could not bind a local port");
}

void serve(Server& server) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(server.ioc);
    server.acceptor.accept(socket, ec);
    if (server.stopping) return;
    if (ec) {
      // Out of descriptors or a connection reset before it was accepted: wait a little and
      // go on accepting.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::thread([socket = std::move(socket), handler = server.handler.get()]() mutable {
      serve_connection(std::move(socket), *handler);
    }).detach();
  }
}

void stop_serving(Server& server) {
  server.stopping = true;
  // Wake the blocking accept with one connection of our own.
  boost::system::error_code ec;
  asio::io_context ioc;
  tcp::socket wake(ioc);
  wake.connect(tcp::endpoint(asio::ip::make_address_v4(HOST), server.port), ec);
}

fs::path log_path() {
  fs::path dir = platform::desktop_host().log_folder().value_or(psp::config::config_dir());
  platform::make_dirs(dir);
  return dir / "tessarine.log";
}

void write_crash_log(const std::string& text) {
  try {
    platform::write_file(log_path(), text);
  } catch (const std::exception&) {
  }
}

namespace {

// How long quitting waits for the running jobs to reach a safe point.
constexpr std::chrono::seconds STOP_WAIT{5};

// Asks every running job to stop and waits, up to `limit` in all, until they have cleaned up
// what they were writing and ended.
void stop_jobs(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& job : cancel_running_jobs()) job->wait_ended(deadline);
}

// Whether a Tessarine answers on `port` of HOST: a request for its settings gets an answer
// that names the server. Waits a short while at most for a listener that does not answer.
bool tessarine_answers(int port) {
  if (port <= 0 || port > 65535) return false;
  boost::system::error_code ec;
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4(HOST), static_cast<unsigned short>(port)),
                 ec);
  if (ec) return false;
  const std::string request = "GET /api/config HTTP/1.1\r\nHost: " + std::string(HOST) + ":" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return false;
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::array<char, 4096> chunk;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !platform::wait_readable(socket.native_handle(), left)) return false;
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) break;
    head.append(chunk.data(), n);
  }
  return head.find("\r\nServer: Tessarine\r\n") != std::string::npos;
}

void print_lines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) std::cout << line << '\n';
  std::cout.flush();
}

}  // namespace

int run_main(const StartOptions& options) {
  // Ctrl+C and the desktop's requests to stop (a logout, a service manager) are taken by a
  // thread of its own, so they are captured here before any other thread starts.
  platform::capture_stop_requests();

  // A compressor that outlived an earlier run (a crash, a kill) would go on filling its card
  // and keep it from being ejected.
  try {
    const fs::path children = psp::config::config_dir() / "children";
    platform::end_leftover_children(children);
    platform::record_children_in(children);
  } catch (const Error&) {
  }

  std::unique_ptr<Server> server;
  try {
    server = bind_server(options.port, options.web_dir);
  } catch (const Error& e) {
    write_crash_log(std::string("Failed to start: ") + e.what() + "\n");
    std::cout << "  Could not start: " << e.what() << std::endl;
    return 0;
  }

  // Another Tessarine that holds the preferred port is the one to use: the user asked for this
  // one again, not for a second server beside it.
  if (server->port != options.port && tessarine_answers(options.port)) {
    std::string url = std::string("http://") + HOST + ":" + std::to_string(options.port) + "/";
    std::cout << "\n  Tessarine is already running at " << url << "\n" << std::endl;
    if (options.open_browser) platform::open_in_browser(url);
    return 0;
  }

  std::string url = std::string("http://") + HOST + ":" + std::to_string(server->port) + "/";
  std::cout << "\n  Tessarine\n  Running at " << url
            << "\n  Press Ctrl+C (or quit the app) to stop.\n"
            << std::endl;

  if (options.open_browser) {
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      platform::open_in_browser(url);
    }).detach();
  }

  std::thread([srv = server.get()] {
    if (platform::wait_for_stop_request() == platform::StopRequest::interrupt) {
      print_lines({"", "  Stopped."});
    }
    srv->stopping = true;
    stop_jobs(STOP_WAIT);
    // Connection threads are still running: end the process here, without running static
    // destructors under them.
    platform::end_process_now(0);
  }).detach();

  serve(*server);
  return 0;
}

}  // namespace tess::server
