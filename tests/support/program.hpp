// A real program started as its own process for a test: its output (standard output and
// error together) read as it comes, a signal sent, its end waited for. Also local ports
// held for a test, and runs of free ports.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tess::test {

// A listening socket on 127.0.0.1 that holds a port for the test (0: any free port).
struct PortHolder {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  explicit PortHolder(unsigned short port);
  unsigned short port() const { return acceptor.local_endpoint().port(); }
};

// The first of `n` consecutive ports that were free when looked at.
unsigned short free_ports(int n);

class Program {
 public:
  // Starts `exe` with `args` and exactly the environment `env` ("NAME=value" each).
  Program(const std::filesystem::path& exe, const std::vector<std::string>& args,
          const std::vector<std::string>& env);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads output until `text` appears; false when the output ends or the time passes first.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Reads the output to its end (the program has ended and closed it) and returns the raw
  // wait status of the process.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

  void interrupt();
  void signal(int sig);
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

  // The port of the banner's "Running at" line, 0 before it is printed.
  unsigned short banner_port() const;

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool ended_ = false;
  std::string output_;
};

}  // namespace tess::test
