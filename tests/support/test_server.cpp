/*
 * Shared test helpers: a temporary folder removed with its content, an environment variable set
 * for a scope, file and script writers, a polling wait, an HTTP client that keeps one connection,
 * a raw socket exchange and an in-process server. TestServer binds the server on a port the system
 * picks and serves it on its own thread. HOME points at a fresh folder meanwhile. Its job helpers
 * post a request, then poll the job until it no longer runs.
 */
#include "support/test_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/json_text.hpp"
#include "server/app.hpp"
#include "server/jobs.hpp"

namespace tess::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tess-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder under that unique name.
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  // Stored canonical, with symlinks resolved, e.g. a temp folder reached through a symlinked /tmp.
  path_ = fs::canonical(made);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders writable again so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are not followed, so permissions change only inside the tree; every error is
    // swallowed through ec.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The iterator does not visit the root itself, so it is opened up on its own.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The previous value, or nothing when unset, is kept for the destructor to restore.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before is unset again rather than left empty.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

fs::path write_file(const fs::path& path, std::string_view data) {
  // Missing parent folders are created, and an existing file is replaced.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Checked after close() so that an error while flushing also throws.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

fs::path write_script(const fs::path& path, std::string_view body) {
  // Written to a temporary name and renamed, so a concurrent exec never meets a file that
  // is still open for writing (ETXTBSY).
  fs::path tmp = path;
  tmp += ".writing";
  write_file(tmp, std::string("#!/bin/sh\n") + std::string(body));
  // Mode 0755: owner all, group and others read and execute.
  fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // rename replaces path in one step when both names are on the same file system.
  fs::rename(tmp, path);
  return path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried at least once, even with a limit of 0, then every 10 ms until a check
    // after the deadline fails.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

json::value HttpResponse::json() const {
  json::value v;
  // A body that is not JSON records a non-fatal failure and gives null, so the test goes on.
  if (!platform::parse_json(body, v)) {
    ADD_FAILURE() << "not JSON: " << body;
    return nullptr;
  }
  return v;
}

std::string HttpResponse::header(const std::string& lower_name) const {
  // request() stores names lower-cased, so lower_name must be lower-case too; a missing header
  // gives an empty string.
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

struct HttpClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;
  unsigned short port;
  bool connected = false;

  void connect() {
    // A fresh socket replaces one the server closed, and bytes left buffered from the old
    // connection are dropped.
    socket = tcp::socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    buffer.clear();
    connected = true;
  }
};

HttpClient::HttpClient(unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
}

HttpClient::~HttpClient() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  // Connects lazily: the first request, and the first after a closed connection, open a new
  // connection.
  if (!impl_->connected) impl_->connect();
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // What a browser sends with every request: its Host, and a JSON type on each POST.
  req.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  if (method == "POST") req.set(http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) {
    // An empty value removes a header, e.g. {"Host", ""} sends a request without Host.
    if (value.empty()) {
      req.erase(name);
    } else {
      req.insert(name, value);
      // insert() appends, so two Host or Content-Type fields exist now; the first, the default, is
      // removed.
      if (req.count(name) > 1 &&
          (beast::iequals(name, "Host") || beast::iequals(name, "Content-Type"))) {
        // A given Host or type replaces the default one (the first).
        req.erase(req.find(name));
      }
    }
  }
  // prepare_payload sets Content-Length from the body, so a POST without a body still sends 0.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(impl_->socket, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 30);
  // A HEAD response describes a body it does not send, so the parser is told not to wait for one.
  if (method == "HEAD") parser.skip(true);
  http::read(impl_->socket, impl_->buffer, parser);
  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Names are lower-cased for header(); of repeated fields the last one wins.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(field.value());
  }
  out.body = std::move(res.body());
  // A response that does not keep the connection alive closes the socket here, and the next
  // request reconnects.
  if (!res.keep_alive()) {
    boost::system::error_code ec;
    impl_->socket.close(ec);
    impl_->connected = false;
  }
  return out;
}

HttpResponse HttpClient::post(const std::string& target, const json::value& body) {
  return request("POST", target, platform::to_json_text(body));
}

std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds limit) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  // The bytes go out unchanged, then the reply is read until the server closes the connection.
  asio::write(socket, asio::buffer(bytes));
  std::string got;
  int fd = socket.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the server did not close the connection within " << limit.count()
                    << " ms; got: " << got;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check, which records the failure and returns what
    // arrived.
    if (ready <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF or a read error ends the exchange.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

fs::path build_dir() { return TESS_BUILD_DIR; }

struct TestServer::Impl {
  std::unique_ptr<server::Server> server;
  std::thread thread;
};

TestServer::TestServer() : TestServer(build_dir() / "web") {}

TestServer::TestServer(const fs::path& web_dir)
    : home_env_("HOME", home_.path().string()), impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, read back by port().
  impl_->server = server::bind_server(0, web_dir);
  // The thread gets the raw server pointer; ownership stays with impl_ and, after the destructor,
  // with the kept list.
  impl_->thread = std::thread([srv = impl_->server.get()] { server::serve(*srv); });
}

TestServer::~TestServer() {
  // The serving thread is told to stop first, so that join() can return.
  server::stop_serving(*impl_->server);
  impl_->thread.join();
  // Connection threads hold a pointer to the handler; they end when their clients close,
  // which the tests' clients have done by now. The server object is kept alive to the end
  // of the process anyway, for a connection thread that is still finishing its last answer.
  // The list itself is never destroyed, so nothing is torn down under those threads at exit,
  // and the leak checker still sees the servers as reachable.
  static std::mutex kept_lock;
  static auto* kept = new std::vector<std::unique_ptr<server::Server>>;
  std::lock_guard guard(kept_lock);
  kept->push_back(std::move(impl_->server));
}

unsigned short TestServer::port() const { return impl_->server->port; }

json::value TestServer::wait_job(const std::string& id, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  HttpClient c = client();
  for (;;) {
    // One client is reused, so every poll goes over the same connection while the server keeps it
    // alive; polls come every 5 ms.
    HttpResponse res = c.get("/api/job/" + id);
    json::value v = res.json();
    // A status other than 200 records a failure and returns that answer's JSON at once.
    if (res.status != 200) {
      ADD_FAILURE() << "job status " << res.status << ": " << res.body;
      return v;
    }
    // Any status other than "running" counts as finished.
    if (v.at("status") != "running") return v;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "job still running: " << res.body;
      return v;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

json::value TestServer::run_job(const std::string& target, const json::value& body) const {
  HttpResponse res = post(target, body);
  if (res.status != 200) {
    ADD_FAILURE() << target << " answered " << res.status << ": " << res.body;
    return nullptr;
  }
  json::value v = res.json();
  // The answer must be an object holding job_id, whose string is then waited for with wait_job's
  // default limit.
  if (!v.is_object() || !v.as_object().contains("job_id")) {
    ADD_FAILURE() << "no job id: " << res.body;
    return nullptr;
  }
  return wait_job(std::string(v.at("job_id").as_string()));
}

}  // namespace tess::test
