// Request bodies over the limit, against the real program: refused with 413 from the head
// alone, without the server's memory growing with them; and messages that quote a huge path
// quote only a short form of it.

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/path_text.hpp"
#include "support/program.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t MiB = 1024 * 1024;

// The real program on a free port, with a temporary home folder and a browser opener that
// does nothing.
class Server {
 public:
  Server() {
    test::write_script(bin_ / "xdg-open", "exit 0\n");
    program_.emplace(
        test::build_dir() / "tessarine", std::vector<std::string>{},
        std::vector<std::string>{"HOME=" + home_.path().string(),
                                 "PATH=" + bin_.path().string() + ":/usr/bin:/bin",
                                 "TESSARINE_PORT=" + std::to_string(test::free_ports(1))});
  }

  // The port from the banner, once it is printed; 0 when it never is.
  unsigned short port() {
    return program_->wait_for("to stop.", 30s) ? program_->banner_port() : 0;
  }

  // The peak resident memory of the process so far, in bytes (VmHWM).
  std::uint64_t peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(program_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  test::TempDir home_, bin_;
  std::optional<test::Program> program_;  // started once the opener is in place
};

std::string head_of(const std::string& route, std::size_t length) {
  return "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string REFUSAL = "{\"error\": \"request body too large\"}";

// What the server sends on one connection until it closes it, while `send` runs beside on
// the same connection; `send` may fail once the server has closed.
std::string exchange_while_sending(unsigned short port,
                                   const std::function<void(tcp::socket&)>& send) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  std::thread sender([&] {
    try {
      send(socket);
    } catch (const std::exception&) {
      // the server closed the connection before the body was all sent
    }
  });
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  sender.join();
  return got;
}

std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(RequestLimits, SixtyMegabyteBodiesAreRefusedFromTheHeadWithoutFillingMemory) {
  Server program;
  unsigned short port = program.port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(test::HttpClient(port).get("/api/config").status, 200);
  const std::uint64_t idle = program.peak_memory();

  const std::size_t size = 60 * MiB;
  std::string body = "{\"src\": \"/" + std::string(size - 12, 'a') + "\"}";
  ASSERT_EQ(body.size(), size);

  // Only the head and the first bytes of the body are sent, and the rest never: the answer
  // comes all the same, so the server did not wait for the body.
  std::string early =
      test::raw_exchange(port, head_of("/api/ps1/list", size) + body.substr(0, 65536), 30s);
  EXPECT_EQ(early.substr(0, 13), "HTTP/1.1 413 ") << early.substr(0, 200);
  EXPECT_NE(early.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(body_of(early), REFUSAL);

  // The whole body sent while the answer is read: refused the same, and dropped as it comes.
  std::string whole = exchange_while_sending(port, [&](tcp::socket& s) {
    asio::write(s, asio::buffer(head_of("/api/ps1/list", size)));
    asio::write(s, asio::buffer(body));
  });
  EXPECT_EQ(whole.substr(0, 13), "HTTP/1.1 413 ") << whole.substr(0, 200);
  EXPECT_EQ(body_of(whole), REFUSAL);

  // A chunked body is refused once it passes the limit.
  std::string chunked = exchange_while_sending(port, [&](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("POST /api/ps1/list HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n")));
    const std::string piece(MiB, 'b');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    for (int i = 0; i < 60; ++i) {
      asio::write(s, asio::buffer(size_line, std::strlen(size_line)));
      asio::write(s, asio::buffer(piece));
      asio::write(s, asio::buffer("\r\n", 2));
    }
    asio::write(s, asio::buffer("0\r\n\r\n", 5));
  });
  EXPECT_EQ(chunked.substr(0, 13), "HTTP/1.1 413 ") << chunked.substr(0, 200);
  EXPECT_EQ(body_of(chunked), REFUSAL);

  std::uint64_t peak = program.peak_memory();
  ASSERT_GT(peak, 0u);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own runtime alone holds tens of MiB, and it keeps freed memory in
  // quarantine (about 19 MiB over these requests), so here the bound is on what the requests
  // added: a body read into memory would add its 60 MiB and more.
  EXPECT_LT(peak - idle, 32 * MiB)
      << "peak resident memory " << peak / 1024 << " KiB, idle " << idle / 1024 << " KiB";
#else
  (void)idle;
  EXPECT_LT(peak, 64 * MiB) << "peak resident memory " << peak / 1024 << " KiB";
#endif

  // The server goes on serving.
  EXPECT_EQ(test::HttpClient(port).get("/api/config").status, 200);
}

TEST(RequestLimits, ABodyUnderTheLimitIsReadAndItsHugePathQuotedShort) {
  Server program;
  unsigned short port = program.port();
  ASSERT_NE(port, 0);
  const std::string folder = "/no/such/" + std::string(6 * MiB, 'x') + "/end-of-the-path";
  json::object req;
  req["src"] = folder;
  test::HttpResponse r = test::HttpClient(port).post("/api/ps1/list", req);
  EXPECT_EQ(r.status, 400u);
  const std::string message(r.json().at("error").as_string());
  EXPECT_LE(message.size(), std::string("Folder not found: ").size() + platform::QUOTED_PATH_MAX);
  EXPECT_EQ(message.rfind("Folder not found: /no/such/xxx", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("xxx/end-of-the-path")) << message;
}

}  // namespace
}  // namespace tess::server
