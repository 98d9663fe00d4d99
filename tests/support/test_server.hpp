// Test support: temporary folders, environment overrides, an in-process server on a free
// port with a temporary home folder, and a small HTTP client over a real socket.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tess::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets an environment variable for the scope; restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Writes a file (creating its folders) and returns its path.
fs::path write_file(const fs::path& path, std::string_view data);
// Writes an executable shell script (creating its folders).
fs::path write_script(const fs::path& path, std::string_view body);
std::string read_file(const fs::path& path);

// Polls `condition` every few milliseconds until it holds or `limit` passes, and answers
// whether it held. Tests wait for a state with this, never for a fixed time.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  boost::json::value json() const;  // parses the body; fails the test on bad JSON
  std::string header(const std::string& lower_name) const;
};

// One keep-alive connection to the server. Every request carries the Host a browser sends,
// and every POST the type "application/json"; a header given replaces these, and one given
// with an empty value leaves it out.
class HttpClient {
 public:
  explicit HttpClient(unsigned short port);
  ~HttpClient();
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
  HttpResponse get(const std::string& target) { return request("GET", target); }
  HttpResponse post(const std::string& target, const boost::json::value& body);
  HttpResponse post_raw(const std::string& target, const std::string& body) {
    return request("POST", target, body);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends raw bytes on a new connection and returns everything the server sends back until it
// closes the connection. `limit` only bounds a server that never closes: the answers under
// test all end with the server closing, so a slow answer is waited for, not cut short.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The real handler and session loop on a free port of 127.0.0.1, serving the web folder of
// the build, with HOME set to a temporary folder for the life of the object. PATH is kept
// unless `path_prefix` is set, which is put in front of it.
class TestServer {
 public:
  TestServer();
  explicit TestServer(const fs::path& web_dir);
  ~TestServer();
  unsigned short port() const;
  const fs::path& home() const { return home_.path(); }
  HttpClient client() const { return HttpClient(port()); }

  HttpResponse get(const std::string& target) const { return client().get(target); }
  HttpResponse post(const std::string& target, const boost::json::value& body) const {
    return client().post(target, body);
  }

  // Polls GET /api/job/<id> until the job leaves "running" (or `limit` passes).
  boost::json::value wait_job(const std::string& id,
                              std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // Starts a job with POST and waits for it; the answer must hold a job id.
  boost::json::value run_job(const std::string& target, const boost::json::value& body) const;

 private:
  TempDir home_;
  ScopedEnv home_env_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The build folder (where the executable and its web folder are).
fs::path build_dir();

}  // namespace tess::test
