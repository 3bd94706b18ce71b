// The worker binary's main loop against both doubles: heartbeats with the
// health record, the feed from the saved cursor, the acknowledgement, and
// re-registration after a coordinator restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/worker/status_file.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/e2e/worker_env.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the real worker binary as a child process and judges it from outside: by the requests the
// coordinator double recorded, by the worker's log and by the status file. The tests take an
// environment from the fixture, start the worker, poll with Eventually until an effect shows, then
// signal it and expect exit status 0. Targets flattens the recorded requests into "METHOD target"
// strings in the order received, so a test can check the sequence by index.
std::vector<std::string> Targets(const CoordinatorDouble& c) {
  std::vector<std::string> out;
  for (const auto& r : c.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// The coordinator is started in SetUp because Env() puts its URL into the worker's environment.
// dir_ is declared first and so destroyed last, after the agent host double whose socket path lies
// inside it.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coordinator_.Start());
    auto t = TolvarDouble::Start(dir_.Path("tolvar.sock"));
    ASSERT_TRUE(t) << t.error().Text();
    tolvar_ = std::move(*t);
  }
  std::map<std::string, std::string> Env() { return WorkerEnv(dir_, coordinator_.url(), dir_.Path("tolvar.sock")); }

  TempDir dir_;
  CoordinatorDouble coordinator_;
  std::unique_ptr<TolvarDouble> tolvar_;
};

TEST_F(Loop, HeartbeatsAtOnceThenEveryFiveSecondsAndPollsFromTheSavedCursor) {
  // Must be in place before the worker starts. The 42 then shows up twice: in since=42 on the
  // first poll, and as the acknowledged cursor, since an empty feed does not move it.
  WriteTestFile(dir_.Path("state/worker.json"), R"({"cursor":42})");
  Child worker({WorkerBinary()}, Env(), dir_.Path("worker.log"));
  ASSERT_TRUE(Eventually([&] { return coordinator_.Heartbeats().size() >= 1; }, seconds(5))) << worker.Log();
  // Taken when the poll notices the first heartbeat, a little after it arrived, so the measured
  // gap can come out shorter than the real interval. The bounds of 4 and 6.5 seconds around the
  // five-second tick leave room for that and for a slow machine.
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return coordinator_.AckedCursor("worker-1").has_value(); }, seconds(5)));

  auto targets = Targets(coordinator_);
  // Fatal on purpose: the indexes 0 to 3 below would run past the end of a shorter list.
  ASSERT_GE(targets.size(), 4u);
  EXPECT_EQ(targets[0], "POST /v1/federation/workers");
  EXPECT_EQ(targets[1], "POST /v1/federation/workers/worker-1/heartbeat");
  EXPECT_EQ(targets[2], "GET /v1/federation/events?since=42");
  EXPECT_EQ(targets[3], "GET /v1/tasks") << "an empty feed reconciles";
  EXPECT_EQ(*coordinator_.AckedCursor("worker-1"), 42u);

  auto hb = coordinator_.Heartbeats().front().body;
  EXPECT_EQ(hb["tolvar_status"], "reachable");
  // The same timestamp is refused for checked_at and required for error_at: a check has been made
  // but no error recorded. last_error and active_task_id must be absent altogether, not sent
  // empty.
  EXPECT_NE(hb["checked_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(hb["error_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(hb.contains("last_error"));
  EXPECT_FALSE(hb.contains("active_task_id"));

  ASSERT_TRUE(Eventually([&] { return coordinator_.Heartbeats().size() >= 2; }, seconds(8)));
  auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_GT(gap, milliseconds(4000));
  EXPECT_LT(gap, milliseconds(6500));

  worker.Signal(SIGTERM);
  // Wait gives no value when the process is still running at the deadline, and that does not equal
  // 0, so this checks both a timely exit and a clean status.
  EXPECT_EQ(worker.Wait(seconds(5)), 0);
}

TEST_F(Loop, UnreachableAgentHostIsReportedAndRecorded) {
  tolvar_->Stop();
  auto env = Env();
  // Nothing ever listens at this path, so the dial itself fails.
  env["VELMORA_WORKER_TOLVAR"] = dir_.Path("nobody.sock");
  Child worker({WorkerBinary()}, env, dir_.Path("worker.log"));
  ASSERT_TRUE(Eventually([&] { return coordinator_.Heartbeats().size() >= 2; }, seconds(10))) << worker.Log();
  // The first heartbeat is checked like the later ones, so the worker has to probe the agent host
  // before it sends anything about its health.
  for (const auto& beat : coordinator_.Heartbeats()) {
    EXPECT_EQ(beat.body["tolvar_status"], "unreachable");
    EXPECT_NE(beat.body["checked_at"], "0001-01-01T00:00:00Z");
    std::string last_error = beat.body.value("last_error", "");
    // rfind with position 0 is a starts-with test. The system's reason after the socket path is
    // left open.
    EXPECT_EQ(last_error.rfind("local tolvar: dial unix " + dir_.Path("nobody.sock"), 0), 0u) << last_error;
    EXPECT_NE(beat.body["error_at"], "0001-01-01T00:00:00Z");
  }
  worker.Signal(SIGINT);
  EXPECT_EQ(worker.Wait(seconds(5)), 0);
}

TEST_F(Loop, ReRegistersOnceAfterCoordinatorRestartAndSkipsThatPoll) {
  Child worker({WorkerBinary()}, Env(), dir_.Path("worker.log"));
  // The first pass writes the first state, so a second follows it at once;
  // the coordinator forgets the worker while it waits for the next tick.
  ASSERT_TRUE(Eventually([&] { return coordinator_.Acks().size() >= 2; }, seconds(5)));
  // Forget first, then clear, so that index 0 below is the heartbeat that gets refused.
  // Registrations() still counts the start-up one afterwards, which is why 2 is expected further
  // down.
  coordinator_.ForgetWorkers();
  coordinator_.ClearRequests();
  ASSERT_TRUE(worker.WaitForLog("re-registered after coordinator restart", seconds(8))) << worker.Log();
  // The log line can appear before the retried heartbeat and the poll have been sent, so wait for
  // all four requests before indexing.
  ASSERT_TRUE(Eventually([&] { return Targets(coordinator_).size() >= 4; }, seconds(3)));
  auto targets = Targets(coordinator_);
  EXPECT_EQ(targets[0], "POST /v1/federation/workers/worker-1/heartbeat");
  EXPECT_EQ(targets[1], "POST /v1/federation/workers");
  EXPECT_EQ(targets[2], "POST /v1/federation/workers/worker-1/heartbeat") << "the next heartbeat follows at once";
  // No state file was written beforehand, so the cursor is 0. No poll sits between the refused
  // heartbeat and the new registration.
  EXPECT_EQ(targets[3], "GET /v1/federation/events?since=0");
  EXPECT_EQ(worker.CountInLog("heartbeat: federation: 401 Unauthorized: unknown worker"), 1u) << worker.Log();
  EXPECT_EQ(coordinator_.Registrations().size(), 2u);
  // The failed heartbeat's error is reported from then on.
  auto beats = coordinator_.Heartbeats();
  EXPECT_EQ(beats.back().body.value("last_error", ""), "heartbeat: federation: 401 Unauthorized: unknown worker");
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(5)), 0);
}

TEST_F(Loop, ACoordinatorThatKeepsForgettingIsNotFlooded) {
  // The fault stays in place, so heartbeats are refused even after a successful re-registration,
  // unlike in the test above.
  Fault forgets = FaultAt("/v1/federation/workers/worker-1/heartbeat", Fault::Kind::kStatus);
  forgets.status = 401;
  forgets.body = "unknown worker\n";
  coordinator_.AddFault(forgets);
  Child worker({WorkerBinary()}, Env(), dir_.Path("worker.log"));
  ASSERT_TRUE(worker.WaitForLog("re-registered after coordinator restart", seconds(5))) << worker.Log();
  // Shorter than the five-second tick, so the count covers one tick: start-up, the first refusal
  // and the refusal of the immediate retry make 3. A worker retrying without pause would go well
  // past that.
  std::this_thread::sleep_for(seconds(3));
  // The start-up registration, then at most two per tick.
  EXPECT_LE(coordinator_.Registrations().size(), 3u) << worker.Log();
  auto targets = Targets(coordinator_);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "GET /v1/federation/events?since=0"), targets.end())
      << "after the one immediate retry the pass runs";
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(5)), 0);
}

TEST_F(Loop, BadAnswersFailOnlyTheirCallAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    Fault fault;
    const char* log;  // found in the worker's log
  };
  // Only the feed is faulty; heartbeats still get through and serve as the sign that the loop is
  // alive.
  const std::string feed = "/v1/federation/events";
  const Case kCases[] = {
      {"garbage", FaultAt(feed, Fault::Kind::kGarbage), "poll: invalid character"},
      {"closed mid-answer", FaultAt(feed, Fault::Kind::kClose), "poll: Get \""},
      {"huge", FaultAt(feed, Fault::Kind::kHuge), "poll: Get \""},
      {"hangs", FaultAt(feed, Fault::Kind::kHang), "poll: Get \""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    coordinator_.ResetFaults();
    coordinator_.AddFault(c.fault);
    auto env = Env();
    env["VELMORA_REQUEST_TIMEOUT"] = "1";
    // A log for each case, because three cases wait for the same text and would match a line left
    // by an earlier one.
    Child worker({WorkerBinary()}, env, dir_.Path(std::string("worker-") + c.name + ".log"));
    ASSERT_TRUE(worker.WaitForLog(c.log, seconds(8))) << worker.Log();
    // The coordinator double is shared by all cases and its heartbeats add up, so progress is
    // measured against a count taken here, not a fixed number.
    size_t beats = coordinator_.Heartbeats().size();
    coordinator_.ResetFaults();
    ASSERT_TRUE(Eventually([&] { return coordinator_.Heartbeats().size() > beats; }, seconds(8)))
        << "the loop went on";
    worker.Signal(SIGTERM);
    EXPECT_EQ(worker.Wait(seconds(5)), 0);
    EXPECT_EQ(worker.Log().find(kWorkerToken), std::string::npos);
  }
}

// What the running worker leaves for velmora-inspect beside its state file,
// and what an operator then reads of it.
TEST_F(Loop, LeavesItsStatusForTheInspector) {
  Child worker({WorkerBinary()}, Env(), dir_.Path("worker.log"));
  const std::string status = dir_.Path("state/worker.json.status");
  ASSERT_TRUE(Eventually([&] { return Exists(status); }, seconds(5))) << worker.Log();
  auto info = StatFile(status);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->mode, 0600u);
  // Read as soon as the file exists, so it has to appear complete and already hold the result of a
  // heartbeat.
  auto record = daemon::DecodeStatus(ReadTestFile(status));
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->WorkerID, "worker-1");
  EXPECT_TRUE(record->Heartbeat.Ok);
  EXPECT_EQ(record->AgentHost.Status, "reachable");

  Command inspect;
  // The inspector is given the state file's path, not the status file's, and runs while the worker
  // is still up.
  inspect.argv = {BinDir() + "/velmora-inspect", "status", "--state", dir_.Path("state/worker.json")};
  inspect.env = {{"VELMORA_CONTEXT_WINDOW", ""}};
  auto out = DefaultRunner().Run(Context::Background(), inspect);
  ASSERT_TRUE(out) << out.error().Text();
  // The newline and indent pin the match to the start of a report line; it stops before the time,
  // which varies.
  EXPECT_NE(out->output.find("\n  heartbeat: ok, last sent "), std::string::npos) << out->output;
  EXPECT_NE(out->output.find("\n  agent host, as the worker sees it: reachable since "), std::string::npos)
      << out->output;

  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(5)), 0);
}

}  // namespace
}  // namespace velmora::testing
