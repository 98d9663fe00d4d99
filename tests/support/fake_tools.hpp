// Fake host tools for the card area's tests: small shell scripts put first on PATH for the
// life of the object. Each records its arguments (NUL-separated) before running the body
// the test gives it, so a test can check the exact argument list a tool received.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace tess::test {

class FakeTools {
 public:
  FakeTools() : path_("PATH", bin_.path().string() + ":" + std::getenv("PATH")) {}

  // Installs (or replaces) the tool `name` with a /bin/sh body.
  void install(const std::string& name, const std::string& body) {
    write_script(bin_ / name, "printf '%s\\0' \"$@\" > '" + args_file(name) + "'\n" + body);
  }

  // The arguments of the tool's last run; empty when it never ran.
  std::vector<std::string> args(const std::string& name) const {
    std::vector<std::string> out;
    if (!fs::exists(args_file(name))) return out;
    std::string data = read_file(args_file(name));
    for (std::size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos;
         start = end + 1) {
      out.push_back(data.substr(start, end - start));
    }
    return out;
  }
  bool ran(const std::string& name) const { return fs::exists(args_file(name)); }

  const fs::path& dir() const { return bin_.path(); }

 private:
  std::string args_file(const std::string& name) const {
    return (bin_ / (name + ".args")).string();
  }
  TempDir bin_;
  ScopedEnv path_;
};

}  // namespace tess::test
