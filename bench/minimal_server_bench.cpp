// The yardstick for the API server's speed: a minimal synchronous Beast server, one thread
// per connection, that answers every request with the same bytes from memory in one write.
// Usage: minimal_server_bench <port> <file holding the whole answer: status line, headers,
// body>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: minimal_server_bench <port> <answer-file>\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string answer = ss.str();

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                            static_cast<unsigned short>(std::stoi(argv[1]))));
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    std::thread([s = std::move(socket), &answer]() mutable {
      beast::error_code ec;
      s.set_option(tcp::no_delay(true), ec);
      beast::flat_buffer buffer;
      for (;;) {
        http::request<http::string_body> req;
        http::read(s, buffer, req, ec);
        if (ec) break;
        asio::write(s, asio::buffer(answer), ec);
        if (ec) break;
      }
    }).detach();
  }
}
