// The HTTP conventions over a real socket: dispatch, static files, body reading, the error
// mapping, keep-alive and the sender checks.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "platform/errors.hpp"
#include "server/app.hpp"
#include "server/handler.hpp"
#include "server/jobs.hpp"
#include "server/routes.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::TempDir;
using test::TestServer;

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    web_ = root_ / "web";
    test::write_file(web_ / "index.html", "<h1>index</h1>");
    test::write_file(web_ / "app.js", "console.log(1)");
    test::write_file(web_ / "STYLE.CSS", "body{}");
    test::write_file(web_ / "data.xyz", "xyz");
    test::write_file(web_ / "my%20page.html", "percent");
    test::write_file(web_ / "apidocs.html", "docs");
    test::write_file(web_ / "web/x", "nested web");
    fs::create_directories(web_ / "folder");
    test::write_file(root_ / "secret.txt", "secret");
    test::write_file(root_ / "web-old/old.html", "old");
    fs::create_symlink(root_ / "secret.txt", web_ / "leak.txt");
    server_ = std::make_unique<TestServer>(web_);
  }

  TempDir root_;
  fs::path web_;
  std::unique_ptr<TestServer> server_;
};

// A query, a fragment or a ";param" is cut from the target before lookup. One leading /web/ is
// dropped, so /web/web/x reaches web/x. Content types come from the extension regardless of case,
// and unknown or missing extensions give octet-stream. The 404 rows cover ".." escapes, the
// outward link, folders, and a prefix that only matches part of a name, as in web-old.
TEST_F(HttpTest, StaticFiles) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", 200, "<h1>index</h1>", "text/html"},
      {"/web/", 200, "<h1>index</h1>", "text/html"},
      {"/index.html?v=2", 200, "<h1>index</h1>", "text/html"},
      {"/index.html#frag", 200, "<h1>index</h1>", "text/html"},
      {"/index.html;param", 200, "<h1>index</h1>", "text/html"},
      {"/app.js", 200, "console.log(1)", "application/javascript"},
      {"/web/app.js", 200, "console.log(1)", "application/javascript"},
      {"//app.js", 200, "console.log(1)", "application/javascript"},
      {"/STYLE.CSS", 200, "body{}", "text/css"},
      {"/data.xyz", 200, "xyz", "application/octet-stream"},
      {"/my%20page.html", 200, "percent", "text/html"},
      {"/web/web/x", 200, "nested web", "application/octet-stream"},
      {"/API/config", 404, nullptr, nullptr},  // not an API path: a missing static file
      {"/web", 404, nullptr, nullptr},
      {"/missing.html", 404, nullptr, nullptr},
      {"/folder", 404, nullptr, nullptr},
      {"/../secret.txt", 404, nullptr, nullptr},
      {"/web/../../secret.txt", 404, nullptr, nullptr},
      {"/leak.txt", 404, nullptr, nullptr},
      {"/../web-old/old.html", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto res = server_->get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body) << c.target;
      EXPECT_EQ(res.header("content-type"), c.type) << c.target;
      // Every file served successfully must carry no-store and a content-length equal to the size
      // of its body.
      EXPECT_EQ(res.header("cache-control"), "no-store") << c.target;
      EXPECT_EQ(res.header("content-length"), std::to_string(res.body.size()));
    } else {
      // A static error closes the connection and mentions its code in the body, which must not be
      // JSON.
      EXPECT_EQ(res.header("connection"), "close") << c.target;
      EXPECT_NE(res.body.find(std::to_string(c.status)), std::string::npos);
      EXPECT_EQ(res.header("content-type").find("application/json"), std::string::npos);
    }
    EXPECT_FALSE(res.header("date").empty());
    EXPECT_FALSE(res.header("server").empty());
  }
}

// "/apidocs.html" is a real file in the folder, yet it is not served. Only "/api/config" with no
// trailing slash answers GET, and every unserved API path closes the connection.
TEST_F(HttpTest, UnservedApiPathsAndMethods) {
  for (const char* target : {"/api", "/apidocs.html", "/api/config/", "/api/nothing"}) {
    auto res = server_->get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.header("connection"), "close");
  }
  for (const char* target : {"/", "/index.html", "/api/nothing"}) {
    // POST finds no route on static paths or unknown API paths and gets 404.
    EXPECT_EQ(server_->post(target, json::object{{"a", 1}}).status, 404) << target;
  }
  auto c = server_->client();
  // PUT, HEAD and DELETE get 501 whatever the path.
  EXPECT_EQ(c.request("PUT", "/api/config", "{}").status, 501);
  EXPECT_EQ(server_->client().request("HEAD", "/").status, 501);
  EXPECT_EQ(server_->client().request("DELETE", "/api/config").status, 501);
}

TEST_F(HttpTest, JobStatusRouteIsMatchedByPrefix) {
  // new_job registers a job that the status route can find by its id.
  auto job = new_job("transfer");
  // The route matches on the "/api/job/" prefix, and the job is found by the last path segment. An
  // extra segment in the middle or a query still finds it.
  for (std::string target : {"/api/job/" + job->fields.id, "/api/job/anything/" + job->fields.id,
                             "/api/job/" + job->fields.id + "?x=1"}) {
    auto res = server_->get(target);
    ASSERT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.json().at("id").as_string(), job->fields.id);
  }
  // An empty id and a well-formed but unknown id both give the JSON 404 "no such job".
  for (const char* target : {"/api/job/", "/api/job/0123456789ab"}) {
    auto res = server_->get(target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"error": "no such job"})");
    EXPECT_EQ(res.header("content-type"), "application/json");
  }
}

TEST_F(HttpTest, KeepAliveCarriesManyRequestsAndSurvivesJsonErrors) {
  auto c = server_->client();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.get("/api/config").status, 200);
  // Unlike the plain static 404s, a JSON 404 leaves the connection open, and so does the 500
  // below.
  EXPECT_EQ(c.get("/api/job/nope").status, 404);  // a JSON 404 keeps the connection
  // "[1]" is JSON but not an object, so the config route fails with 500. The next request on the
  // same connection must still succeed.
  EXPECT_EQ(c.post_raw("/api/config", "[1]").status, 500);
  EXPECT_EQ(c.get("/api/config").status, 200);
}

// raw_exchange sends the bytes as given and returns what came back; an empty result means the
// connection closed without any answer.
TEST_F(HttpTest, RawSocketEdges) {
  unsigned short port = server_->port();
  // A Content-Length that is not a decimal integer: no answer, connection closed.
  EXPECT_EQ(test::raw_exchange(port,
                               "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: abc\r\n\r\n{}"),
            "");
  // ... and the server goes on.
  EXPECT_EQ(server_->get("/api/config").status, 200);

  // Invalid JSON is the empty object: POST /api/config then changes nothing and answers.
  std::string got = test::raw_exchange(
      port,
      "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\n{oops");
  // "{oops" is read as the empty object, so the config route answers 200 with its configuration
  // unchanged.
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("\"config\": {"), std::string::npos);

  // Path traversal on a raw target that no client library would normalise.
  got = test::raw_exchange(port,
                           "GET /../../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\n\r\n");
  EXPECT_EQ(got.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(got.find("root:"), std::string::npos);

  // Two pipelined requests on one connection get two answers, in order.
  got = test::raw_exchange(
      port,
      "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /index.html HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The first request has no "Connection: close", so the connection stays open for the second. The
  // positions of the two bodies in the returned stream show the order of the answers.
  auto first = got.find("console.log(1)");
  auto second = got.find("<h1>index</h1>");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);

  // HEAD gets the plain 501 without a body.
  got = test::raw_exchange(port, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(got.substr(0, 28), "HTTP/1.1 501 Not Implemented");
  // Everything after the blank line that ends the head must be empty.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
}

// An empty "Content-Length" counts as 0: the body is the empty object and the route runs,
// also with white space around the empty value and with another request behind it.
TEST_F(HttpTest, EmptyContentLengthIsZero) {
  // /api/prep answers 400 "no card selected" when the card member is missing or empty, which shows
  // the route ran on an empty object. The pipelined GET being answered shows that zero body bytes
  // were read, so the next request was not taken as a body.
  unsigned short port = server_->port();
  for (const char* header : {"Content-Length:", "Content-Length: ", "content-length:\t "}) {
    SCOPED_TRACE(header);
    std::string got = test::raw_exchange(
        port,
        std::string("POST /api/prep HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\n") +
            header +
            "\r\n\r\nGET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 400 Bad Request") << got;
    EXPECT_NE(got.find(R"({"error": "no card selected"})"), std::string::npos) << got;
    EXPECT_NE(got.find("<h1>index</h1>"), std::string::npos) << got;
  }
  // A body announced by a length that is there is still read as before.
  std::string got = test::raw_exchange(
      port,
      "POST /api/prep HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 12\r\nConnection: close\r\n\r\n"
      "{\"card\": \"\"}");
  EXPECT_NE(got.find(R"({"error": "no card selected"})"), std::string::npos) << got;
}

TEST_F(HttpTest, NotFoundFailuresMapByMethod) {
  // Routes registered here only for this test; the real table is built from the areas.
  RouteTable& table = const_cast<RouteTable&>(route_table());
  table.get.emplace_back("/api/test-missing", [](const Request&) -> Answer {
    throw NotFound("Card path not found: /nowhere");
  });
  table.post.emplace_back("/api/test-missing", [](const Request&) -> Answer {
    throw NotFound("Card path not found: /nowhere");
  });
  table.post.emplace_back("/api/test-member", [](const Request& req) -> Answer {
    return json_answer(json::object{{"card", member_string(req, "card")}});
  });
  // A NotFound thrown by a POST route maps to 400, and the same throw from a GET route maps to
  // 500. Both use the message as the JSON error text.
  auto res = server_->post("/api/test-missing", json::object());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error": "Card path not found: /nowhere"})");
  res = server_->get("/api/test-missing");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error": "Card path not found: /nowhere"})");
  // Bodies that are JSON but not objects reach the route and fail when it reads a member.
  for (const char* body : {"[1]", "\"s\"", "3", "true", "null"}) {
    // member_string fails on a body that is not an object, and the failure is answered as a 500
    // with an "error" member.
    res = server_->client().post_raw("/api/test-member", body);
    EXPECT_EQ(res.status, 500) << body;
    EXPECT_NE(res.json().as_object().if_contains("error"), nullptr);
  }
  // An empty body counts as the empty object, so the missing card member reads as "".
  EXPECT_EQ(server_->client().post_raw("/api/test-member", "").body, R"({"card": ""})");
  EXPECT_EQ(server_->post("/api/test-member", json::object{{"card", "/V/\xC3\xA9"}}).body,
            R"({"card": "/V/\u00e9"})");
}

// Host must name a loopback address, with or without a port, in any letter case. A name that
// merely starts with or contains a loopback name is refused. An Origin, when present, must give a
// loopback host on the server's own port. An Origin of "null" or one with another port is refused.
TEST_F(HttpTest, SenderChecksRefuseOtherSitesAndNames) {
  std::string port = std::to_string(server_->port());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost"}}, 200},
      {{{"Host", "LOCALHOST:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1.evil.example"}}, 403},
      {{{"Host", "localhost:80@evil"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:1"}}, 403},
  };
  for (const auto& c : cases) {
    auto res = server_->client().request("GET", "/api/config", "", c.headers);
    EXPECT_EQ(res.status, c.status) << c.headers.front().second;
    if (c.status == 403) {
      // Every 403 here also closes the connection.
      EXPECT_EQ(res.header("connection"), "close");
    }
  }
  // A cross-site POST is refused before its body is acted on.
  auto res =
      server_->client().request("POST", "/api/config", R"({"library_dir": "/evil"})",
                                {{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(res.status, 403);
  // library_dir is still empty, so the refused POST body was never applied.
  EXPECT_EQ(server_->get("/api/config").json().at("config").at("library_dir"), "");
  // Raw socket, as a rebinding page's request would arrive.
  std::string got = test::raw_exchange(
      server_->port(), "GET /api/config HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  EXPECT_EQ(got.substr(0, 22), "HTTP/1.1 403 Forbidden");
}

// Requests a browser page on another site could make, or that bend the checked headers,
// refused before the route runs; the POSTs would each set the library folder if obeyed.
TEST_F(HttpTest, CrossSiteRequestsAreRefused) {
  // POSTs must carry exactly one Content-Type, and it must be JSON in any case, with parameters
  // allowed; anything else gets 415. Sec-Fetch-Site: cross-site gets 403, except for a navigation
  // to a non-API page. A repeated Origin gets 403 even when both copies are good. A repeated or
  // missing Host gets 400.
  const std::string port = std::to_string(server_->port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + port + "\r\n";
  struct Case {
    const char* what;
    std::string request_line;
    std::string headers;
    unsigned status;
  } cases[] = {
      {"a JSON post from the client", "POST /api/config HTTP/1.1", host + json + origin, 200},
      {"JSON with a charset", "POST /api/config HTTP/1.1",
       host + "Content-Type: Application/JSON; charset=utf-8\r\n", 200},
      {"a same-origin fetch", "POST /api/config HTTP/1.1",
       host + json + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"a form post without Origin", "POST /api/config HTTP/1.1",
       host + "Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"a text/plain post", "POST /api/config HTTP/1.1", host + "Content-Type: text/plain\r\n",
       415},
      {"a multipart post", "POST /api/config HTTP/1.1",
       host + "Content-Type: multipart/form-data; boundary=x\r\n", 415},
      {"a post without a type", "POST /api/config HTTP/1.1", host, 415},
      {"two types", "POST /api/config HTTP/1.1", host + json + "Content-Type: text/plain\r\n", 415},
      {"a JSON post marked cross-site", "POST /api/config HTTP/1.1",
       host + json + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"a good Origin, then a foreign one", "POST /api/config HTTP/1.1",
       host + json + origin + "Origin: http://evil.example\r\n", 403},
      {"two good Origins", "POST /api/config HTTP/1.1", host + json + origin + origin, 403},
      {"a good Host, then a foreign one", "POST /api/config HTTP/1.1",
       host + "Host: evil.example\r\n" + json, 400},
      {"no Host", "POST /api/config HTTP/1.1", json, 400},
      {"HTTP/1.0 without Host", "POST /api/config HTTP/1.0", json, 400},
      {"a GET without Host", "GET /api/config HTTP/1.1", "", 400},
      {"a cross-site read", "GET /api/config HTTP/1.1", host + "Sec-Fetch-Site: cross-site\r\n",
       403},
      {"a cross-site navigation to the client", "GET / HTTP/1.1",
       host + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 200},
      {"a cross-site navigation to the API", "GET /api/config HTTP/1.1",
       host + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool post = c.request_line.starts_with("POST");
    const std::string body = R"({"library_dir": "/evil"})";
    // Only POSTs get the JSON body and its Content-Length; a GET head ends with the blank line
    // alone.
    std::string got = test::raw_exchange(
        server_->port(),
        c.request_line + "\r\n" + c.headers + "Connection: close\r\n" +
            (post ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body : "\r\n"));
    ASSERT_GE(got.size(), 12u) << got;
    // The status code sits at offsets 9 to 11 of "HTTP/1.1 NNN".
    EXPECT_EQ(got.substr(9, 3), std::to_string(c.status)) << got.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(server_->get("/api/config").json().at("config").at("library_dir"), "");
    }
    // Each obeyed post is undone so that a later refusal is seen to change nothing.
    server_->post("/api/config", json::object{{"library_dir", ""}});
  }
}

// A connection that stays silent is closed, with its thread: before its first request,
// after an answer, and halfway through a head.
TEST_F(HttpTest, SilentConnectionsAreClosed) {
  // The server binds port 0 and gets a handler with a 300 ms time-out for silence. serve runs on
  // its own thread until stop_serving.
  std::unique_ptr<Server> server = bind_server(0, web_);
  server->handler =
      std::make_unique<Handler>(HandlerOptions{web_, server->port, std::chrono::milliseconds(300)});
  std::thread serving([&] { serve(*server); });
  const auto limit = std::chrono::seconds(20);  // far beyond the time-out: a server that
                                                // never closes fails here
  EXPECT_EQ(test::raw_exchange(server->port, "", limit), "");
  // A full request gets its answer; the connection must then be closed after the silence, within
  // the limit.
  std::string got =
      test::raw_exchange(server->port, "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", limit);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("console.log(1)"), std::string::npos);
  // A head cut off partway gets no answer and is closed.
  EXPECT_EQ(test::raw_exchange(server->port, "GET /app.js HTTP/1.1\r\nHost: 127", limit), "");
  stop_serving(*server);
  serving.join();
  // Connection threads may still be ending: the server stays alive to the end of the tests.
  static auto* kept = new std::vector<std::unique_ptr<Server>>;
  kept->push_back(std::move(server));
}

// The route ends at the first '?' or '#', and the query is the text after '?' up to any '#'. A ';'
// is cut only in the last segment. Percent escapes are left as they are.
TEST(SplitTarget, RouteAndQuery) {
  struct Case {
    const char* target;
    const char* route;
    const char* query;
  } cases[] = {
      {"/api/icon?path=/a%20b.iso&path=x", "/api/icon", "path=/a%20b.iso&path=x"},
      {"/a/b;p=1?q", "/a/b", "q"},
      {"/a;x/b", "/a;x/b", ""},
      {"/x#frag?notquery", "/x", ""},
      {"/%2e%2e/", "/%2e%2e/", ""},
  };
  for (const auto& c : cases) {
    auto [route, query] = split_target(c.target);
    EXPECT_EQ(route, c.route) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace tess::server
