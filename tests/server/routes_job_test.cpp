// The job routes over a real socket: the list of this run's jobs, the cancel route's three
// answers, a cancel that comes too late, and how the pattern routes match.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/stop.hpp"
#include "server/jobs.hpp"
#include "support/test_server.hpp"

namespace tess::server {
namespace {

namespace json = boost::json;
using test::TestServer;

TEST(JobRoutes, CancelAnswersWhileRunningThenRefusesOnceEnded) {
  TestServer server;
  auto job = new_job("transfer");
  const std::string id = job->snapshot().id;
  const std::string cancel = "/api/job/" + id + "/cancel";

  // Asking twice is fine; the job sees the stop at its next safe point.
  for (int i = 0; i < 2; ++i) {
    auto res = server.post(cancel, json::object());
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"ok": true})");
  }
  EXPECT_TRUE(job->stop_token().stop_requested());
  log(*job, "copied one.iso");
  job->keep(json::object{{"files", 1}});
  run_job_frame(*job, [](Job& j) -> json::value {
    platform::throw_if_stopped(j.stop_token());
    return json::object{{"files", 2}};
  });

  auto rec = server.get("/api/job/" + id).json();
  EXPECT_EQ(rec.at("status"), "cancelled");
  EXPECT_EQ(rec.at("error"), "Cancelled");
  EXPECT_EQ(rec.at("log"), (json::array{"copied one.iso", "Cancelled"}));
  EXPECT_EQ(rec.at("result"), (json::object{{"files", 1}}));

  auto late = server.post(cancel, json::object());
  EXPECT_EQ(late.status, 409u);
  EXPECT_EQ(late.body, R"({"error": "job is not running"})");
}

TEST(JobRoutes, UnknownJob) {
  TestServer server;
  for (const char* target : {"/api/job/000000000000/cancel", "/api/job//cancel"}) {
    SCOPED_TRACE(target);
    auto res = server.post(target, json::object());
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, R"({"error": "no such job"})");
  }
}

TEST(JobRoutes, LateCancelLeavesTheRecordAlone) {
  TestServer server;
  for (bool fails : {false, true}) {
    auto job = new_job("provision");
    const std::string id = job->snapshot().id;
    run_job_frame(*job, [fails](Job& j) -> json::value {
      log(j, "provisioned 0 files");
      if (fails) throw Error("card removed");
      return json::object{{"count", 0}};
    });
    const std::string before = server.get("/api/job/" + id).body;
    auto res = server.post("/api/job/" + id + "/cancel", json::object());
    EXPECT_EQ(res.status, 409u);
    EXPECT_EQ(server.get("/api/job/" + id).body, before);
    EXPECT_FALSE(job->stop_token().stop_requested());
  }
}

TEST(JobRoutes, FinishingInSpiteOfAStopIsDone) {
  // A stop that comes after the last safe point does not undo finished work.
  auto job = new_job("transfer");
  run_job_frame(*job, [](Job& j) -> json::value {
    j.cancel();
    return json::object{{"files", 1}};
  });
  JobFields f = job->snapshot();
  EXPECT_EQ(f.status, "done");
  EXPECT_EQ(f.error, std::nullopt);
  EXPECT_EQ(f.result, (json::object{{"files", 1}}));
}

TEST(JobRoutes, PatternRoutesMatchOnlyTheirShape) {
  TestServer server;
  auto job = new_job("ingest");
  const std::string id = job->snapshot().id;
  // The status route takes whatever follows the last "/", so "cancel" is an id there.
  auto get_cancel = server.get("/api/job/" + id + "/cancel");
  EXPECT_EQ(get_cancel.status, 404u);
  EXPECT_EQ(get_cancel.body, R"({"error": "no such job"})");
  // POST serves only the cancel route: the status path is no POST route.
  auto post_status = server.post("/api/job/" + id, json::object());
  EXPECT_EQ(post_status.status, 404u);
  EXPECT_NE(post_status.header("content-type"), "application/json");
  EXPECT_EQ(job->snapshot().status, "running");
  // Other ids in front are passed over, as for the status route.
  auto nested = server.post("/api/job/x/" + id + "/cancel", json::object());
  EXPECT_EQ(nested.status, 200u);
  EXPECT_TRUE(job->stop_token().stop_requested());
}

TEST(JobRoutes, ListIsEveryJobNewestFirstInTheRecordsOwnForm) {
  TestServer server;
  auto running = new_job("transfer");
  log(*running, "copying one.iso");
  auto done = new_job("provision");
  run_job_frame(*done, [](Job&) -> json::value { return json::object{{"count", 2}}; });
  auto failed = new_job("ps1");
  run_job_frame(*failed, [](Job&) -> json::value { throw Error("converter missing"); });
  const std::vector<std::string> ours = {failed->snapshot().id, done->snapshot().id,
                                         running->snapshot().id};

  auto res = server.get("/api/jobs");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("content-type"), "application/json");
  const json::value body = res.json();
  const json::array& list = body.at("jobs").as_array();
  // Jobs of the tests before this one are older, so ours come first.
  ASSERT_GE(list.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(ours[i]);
    EXPECT_EQ(list[i].at("id"), json::value(ours[i]));
    // The same object, member for member, as the status route gives.
    EXPECT_EQ(list[i], server.get("/api/job/" + ours[i]).json());
    EXPECT_EQ(list[i].as_object().size(), 14u);
  }
  EXPECT_EQ(list[0].at("status"), "error");
  EXPECT_EQ(list[1].at("result"), (json::object{{"count", 2}}));
  EXPECT_EQ(list[2].at("status"), "running");
  EXPECT_EQ(list[2].at("log"), (json::array{"copying one.iso"}));

  // A job created later comes first from then on, and the list is the same when asked again.
  auto newer = new_job("ingest");
  const json::array again = server.get("/api/jobs").json().at("jobs").as_array();
  EXPECT_EQ(again.size(), list.size() + 1);
  EXPECT_EQ(again[0].at("id"), json::value(newer->snapshot().id));
  EXPECT_EQ(again[1], list[0]);
  // The list route is exact, and takes no POST.
  EXPECT_EQ(server.get("/api/jobs/").status, 404u);
  EXPECT_EQ(server.post("/api/jobs", json::object()).status, 404u);
}

}  // namespace
}  // namespace tess::server
