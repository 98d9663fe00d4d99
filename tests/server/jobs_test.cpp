/*
 * Tests the in-process job registry and its HTTP view. `new_job` makes a running record that
 * `find_job` and `all_jobs` return and that GET /api/job/<id> serves as JSON. `start` hands a job
 * to a `Runner`: its return value or its exception ends the job, and meanwhile `update` and `log`
 * change the record. Readers on other threads see those changes whole, never half done. The
 * `psp::Work` side of a `Job` turns plan, item and advance calls into the same progress fields.
 * Finished jobs are pruned only when a new job is added.
 */
#include "server/jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace json = boost::json;
using test::TestServer;

// The job is made directly, not through the server, so the HTTP route only reads a record that
// already exists; `started` is stamped between the two clock reads and so must fall between them.
TEST(Jobs, InitialRecordOverHttp) {
  TestServer server;
  double before = now_seconds();
  auto job = new_job("provision");
  double after = now_seconds();
  const std::string id = job->snapshot().id;

  auto res = server.get("/api/job/" + id);
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("content-type"), "application/json");
  json::object rec = res.json().as_object();
  std::vector<std::string> keys;
  for (const auto& m : rec) keys.emplace_back(m.key());
  // Keys are collected in the order they were emitted, so this checks the order of the fields as
  // well as the set of them.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "kind", "status", "error", "grand_total",
                                      "overall_done", "files_total", "files_done", "current_name",
                                      "current_pct", "phase", "started", "log", "result"}));
  EXPECT_EQ(rec.at("id"), json::value(id));
  EXPECT_EQ(rec.at("kind"), "provision");
  EXPECT_EQ(rec.at("status"), "running");
  EXPECT_TRUE(rec.at("error").is_null());
  EXPECT_EQ(rec.at("grand_total"), 0);
  EXPECT_EQ(rec.at("overall_done"), 0);
  EXPECT_EQ(rec.at("files_total"), 0);
  EXPECT_EQ(rec.at("files_done"), 0);
  EXPECT_EQ(rec.at("current_name"), "");
  EXPECT_EQ(rec.at("phase"), "");
  EXPECT_TRUE(rec.at("log").as_array().empty());
  EXPECT_TRUE(rec.at("result").is_null());
  ASSERT_TRUE(rec.at("started").is_double());
  EXPECT_GE(rec.at("started").as_double(), before);
  EXPECT_LE(rec.at("started").as_double(), after);
  // The percentage is a double in the text form as well.
  EXPECT_NE(res.body.find("\"current_pct\": 0.0,"), std::string::npos) << res.body;

  // The id is whatever follows the last "/"; a query is ignored.
  for (const std::string& target : {"/api/job/" + id + "?x=1", "/api/job/anything/" + id}) {
    // The route takes the id as the text after the last slash and drops any query, so both targets
    // answer the same body as the plain route.
    SCOPED_TRACE(target);
    auto again = server.get(target);
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, res.body);
  }
  // Three misses: an empty id, a well-formed id that was never issued, and "/api/job/x/", whose
  // last slash leaves an empty id; each one answers the same 404 body.
  for (const char* target : {"/api/job/", "/api/job/000000000000",
                             "/api/job/"
                             "x/"}) {
    SCOPED_TRACE(target);
    auto missing = server.get(target);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.header("content-type"), "application/json");
    EXPECT_EQ(missing.body, R"({"error": "no such job"})");
  }
}

TEST(Jobs, IdsAreTwelveHexDigitsAndDistinct) {
  // Twelve lowercase hex digits, anchored by regex_match; the set of 2000 ids catches any repeat.
  const std::regex form("[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    std::string id = new_job("transfer")->snapshot().id;
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ids.insert(id);
    // These jobs stay "running", so pruning never drops them and each one must be found right
    // after it is made.
    ASSERT_EQ(find_job(id)->snapshot().id, id);
  }
  EXPECT_EQ(ids.size(), 2000u);
}

// However many jobs end, the list keeps only the newest finished ones, and every running one.
TEST(Jobs, FinishedJobsArePrunedBeyondTheBound) {
  // Made first, so it is the oldest job; pruning must keep it anyway because it never finishes.
  auto running = new_job("transfer");
  std::vector<std::string> finished;
  for (std::size_t i = 0; i < FINISHED_JOBS_KEPT + 50; ++i) {
    auto job = new_job("transfer");
    // Odd i gives "done", even i gives "error", so both end states count as finished for the
    // bound.
    job->update([&](JobFields& f) { f.status = i % 2 ? "done" : "error"; });
    finished.push_back(job->snapshot().id);
  }
  new_job("transfer");  // the prune runs as a job is added
  std::size_t kept_finished = 0;
  for (const auto& job : all_jobs()) {
    // Any status other than "running" counts, so this also counts finished jobs from earlier tests
    // in the same process.
    if (job->snapshot().status != "running") ++kept_finished;
  }
  EXPECT_EQ(kept_finished, FINISHED_JOBS_KEPT);
  EXPECT_EQ(find_job(running->snapshot().id), running);
  // The oldest finished id is gone and the newest is kept, so pruning drops the oldest first.
  EXPECT_EQ(find_job(finished.front()), nullptr);
  EXPECT_NE(find_job(finished.back()), nullptr);
}

TEST(Jobs, LogKeepsTheLast400Lines) {
  auto job = new_job("ingest");
  for (int i = 0; i < 401; ++i) log(*job, "line " + std::to_string(i));
  JobFields f = job->snapshot();
  ASSERT_EQ(f.log.size(), 400u);
  EXPECT_EQ(f.log.front(), "line 1");
  EXPECT_EQ(f.log.back(), "line 400");
}

TEST(Jobs, RunnerEndsAreRecorded) {
  TestServer server;
  struct Case {
    const char* name;
    Runner runner;
    const char* status;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"success",
       [](Job& job) -> json::value {
         job.update([](JobFields& f) { f.files_done = 1; });
         log(job, "copied one");
         return json::object{{"files", 1}};
       },
       "done", ""},
      {"not found",
       [](Job& job) -> json::value {
         job.update([](JobFields& f) {
           f.files_total = 3;
           f.files_done = 2;
           f.overall_done = 1.5;
         });
         log(job, "copied two");
         // The exception's message becomes `error` and is also appended to the log after "ERROR:
         // ".
         throw NotFound("No such file or directory: '/Volumes/CARD'");
       },
       "error", "No such file or directory: '/Volumes/CARD'"},
      {"general failure", [](Job&) -> json::value { throw std::runtime_error("disk on fire"); },
       "error", "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = new_job("transfer");
    start(job, c.runner);
    json::value rec = server.wait_job(job->snapshot().id);
    EXPECT_EQ(rec.at("status"), c.status);
    const auto& log = rec.at("log").as_array();
    ASSERT_FALSE(log.empty());
    // On success `error` stays null, `result` is exactly what the runner returned and the runner's
    // own line is last, with nothing appended after it.
    if (c.error.empty()) {
      EXPECT_TRUE(rec.at("error").is_null());
      EXPECT_EQ(rec.at("result"), (json::object{{"files", 1}}));
      EXPECT_EQ(log.back(), "copied one");
    } else {
      EXPECT_EQ(rec.at("error"), json::value(c.error));
      EXPECT_EQ(log.back(), json::value("ERROR: " + c.error));
      EXPECT_TRUE(rec.at("result").is_null());
    }
    // An ended job answers the same on every later poll.
    EXPECT_EQ(server.get("/api/job/" + std::string(rec.at("id").as_string())).json(), rec);
  }
  // The failing runner's progress stays visible.
  auto job = new_job("transfer");
  // The same failing runner again, to show that fields set before the throw survive the error.
  start(job, cases[1].runner);
  json::value rec = server.wait_job(job->snapshot().id);
  EXPECT_EQ(rec.at("files_total"), 3);
  EXPECT_EQ(rec.at("files_done"), 2);
  EXPECT_EQ(rec.at("overall_done"), 1.5);
  EXPECT_EQ(rec.at("log"), (json::array{"copied two", "ERROR: " + cases[1].error}));
}

// Readers on other threads, and over HTTP, see only whole changes: the runner moves several
// fields together in each change and ends with result and status in one.
TEST(Jobs, SnapshotsAreConsistentWhileARunnerWrites) {
  TestServer server;
  // The runner goes on until the readers have taken enough snapshots to overlap with it.
  static constexpr int SNAPSHOTS = 600;
  // Shared by the runner and all three readers: the runner loops until the readers together have
  // counted 600 running snapshots.
  std::atomic<int> snapshots{0};
  auto job = new_job("recipe");
  start(job, [&](Job& j) -> json::value {
    std::int64_t i = 0;
    while (snapshots < SNAPSHOTS) {
      ++i;
      // All five fields come from one i in one update, so a reader that sees files_done = n must
      // see n in the other four as well.
      j.update([&](JobFields& f) {
        f.files_done = i;
        f.overall_done = i;
        f.current_name = "game " + std::to_string(i);
        f.current_pct = static_cast<double>(i);
        f.phase = i % 2 ? "odd" : "even";
      });
      // The log line comes in a separate change after the update, so a reader can see fields for
      // step 5 while the log still ends "step 4".
      log(j, "step " + std::to_string(i));
    }
    // The result and the "done" status arrive together, so a done record must carry steps equal to
    // its files_done.
    return json::object{{"steps", i}};
  });

  // Answers true once the record is done, which ends the reader's loop; while it is running,
  // `result` must stay null.
  auto check = [](const json::value& rec) {
    const std::int64_t n = rec.at("files_done").to_number<std::int64_t>();
    EXPECT_EQ(rec.at("overall_done").to_number<std::int64_t>(), n);
    EXPECT_EQ(rec.at("current_pct").to_number<double>(), static_cast<double>(n));
    const auto& log = rec.at("log").as_array();
    EXPECT_LE(log.size(), LOG_LIMIT);
    // n = 0 is the first record, before any update, when the name and phase are still empty.
    if (n > 0) {
      EXPECT_EQ(rec.at("current_name"), json::value("game " + std::to_string(n)));
      EXPECT_EQ(rec.at("phase"), n % 2 ? "odd" : "even");
      // The log line of a step follows its field change.
      if (!log.empty()) {
        EXPECT_TRUE(log.back() == json::value("step " + std::to_string(n)) ||
                    log.back() == json::value("step " + std::to_string(n - 1)))
            << log.back();
      }
    }
    if (rec.at("status") == "done") {
      EXPECT_EQ(rec.at("result"), (json::object{{"steps", n}}));
      return true;
    }
    EXPECT_EQ(rec.at("status"), "running");
    EXPECT_TRUE(rec.at("result").is_null());
    return false;
  };

  std::vector<std::thread> readers;
  // Two readers take snapshots in process through `to_json`, and one reads over HTTP with its own
  // client.
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!check(to_json(job->snapshot()))) ++snapshots;
    });
  }
  readers.emplace_back([&] {
    auto client = server.client();
    const std::string target = "/api/job/" + job->snapshot().id;
    while (!check(client.get(target).json())) ++snapshots;
  });
  for (auto& t : readers) t.join();
  // Counts only rise on running snapshots, and the runner stops only at 600, so reaching 600 shows
  // that the reads overlapped the writes.
  EXPECT_GE(snapshots.load(), SNAPSHOTS);
}

// The work port moves the record: the whole's progress is the finished items' sizes plus the
// current item's part, whole bytes unless estimated, and a new plan starts the count afresh.
TEST(Jobs, WorkPortMovesTheRecord) {
  // A bare `Job`, used through its `psp::Work` base without the registry or a server.
  Job job;
  psp::Work& work = job;
  work.plan(300, 2);
  work.phase("Copying");
  work.item("a.iso", 100);
  // Item a is 100 bytes and 50 are done: current_pct = 50 / 100 = 50%, and overall_done = 0
  // finished + 50 = 50.
  work.advance(50);
  JobFields f = job.snapshot();
  EXPECT_EQ(f.grand_total, 300);
  EXPECT_EQ(f.files_total, 2u);
  EXPECT_EQ(f.phase, "Copying");
  EXPECT_EQ(f.current_name, "a.iso");
  EXPECT_DOUBLE_EQ(f.current_pct, 50.0);
  EXPECT_EQ(f.overall_done, 50);
  // a's full 100 now counts as finished, and the new item b starts at 0%.
  work.item_done();
  work.item("b.iso", 200);
  EXPECT_DOUBLE_EQ(job.snapshot().current_pct, 0.0);
  // An estimated advance makes overall_done a double: 100 + 50.5 = 150.5, and current_pct = 50.5 /
  // 200 = 25.25%.
  work.advance(50.5, true);
  f = job.snapshot();
  ASSERT_TRUE(f.overall_done.is_double());
  EXPECT_DOUBLE_EQ(f.overall_done.as_double(), 150.5);
  EXPECT_DOUBLE_EQ(f.current_pct, 25.25);
  EXPECT_EQ(f.files_done, 1u);
  // Both items are finished: 100 + 200 = 300, a whole number again.
  work.item_done();
  f = job.snapshot();
  EXPECT_EQ(f.overall_done, 300);
  EXPECT_EQ(f.files_done, 2u);

  // A new plan resets overall_done and files_done to zero.
  work.plan(10, 0);
  // A zero-size item reports 100% rather than dividing by its size.
  work.item("card", 0);
  work.advance(0);
  f = job.snapshot();
  EXPECT_EQ(f.overall_done, 0);
  EXPECT_EQ(f.files_done, 0u);
  EXPECT_DOUBLE_EQ(f.current_pct, 100.0);  // an empty item has nothing left to do

  // `log` adds to the record's log, while `keep` stores its value in `kept`.
  work.log("one line");
  work.keep(json::object{{"files", 1}});
  EXPECT_EQ(job.snapshot().log.back(), "one line");
  EXPECT_EQ(job.kept, (json::object{{"files", 1}}));
}

}  // namespace
}  // namespace tess::server
