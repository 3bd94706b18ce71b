// The worker's metrics after real passes: one session at work in a real
// worktree, both doubles, and the series each step leaves behind.
#include "internal/worker/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/harness/handoff_report.h"
#include "internal/worker/loop.h"
#include "internal/worker/pass.h"
#include "internal/platform/log.h"
#include "internal/tolvar/agent.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/doubles_worker_fixture.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"
#include "testing/support/worker_wiring.h"

namespace velmora::daemon {
namespace {

using testing::WriteTestFile;

// The value of the one series written exactly so; NaN (and a failure)
// when the text has none.
double Value(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The space after the name keeps a series from matching a longer one that starts the same way;
    // the number begins one character past it, hence size() + 1.
    if (line.starts_with(series + " ")) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  // ADD_FAILURE lets the test run on, and NaN compares unequal to any expected value. A series
  // expected at 0 must therefore be present in the text, not merely missing.
  ADD_FAILURE() << "no series " << series << " in\n" << text;
  return std::nan("");
}

// The newline ties the match to the start of a line, so a mention inside another line does not
// count. Callers end the name with an open brace to match it whatever its labels are.
bool Has(const std::string& text, const std::string& series) { return text.find("\n" + series) != std::string::npos; }

// A worker "me" (Claude) with metrics and one working session for T-1: a
// worktree on velmora/T-1, an agent in the double's pane, a transcript of
// 1100 tokens, the task leased to it. The project's gate is "true".
class MetricsAfterAPass : public DoublesWorker {
 protected:
  void SetUp() override {
    // A fatal assertion in a helper returns only from that helper; the wrapper makes SetUp stop as
    // well. The metrics go in with the options, ahead of the worker's first request, so the
    // registration is counted too.
    ASSERT_NO_FATAL_FAILURE(Wire("claude", "true", [this](workerOptions& o) { o.metrics = metrics_; }));
    ASSERT_NO_FATAL_FAILURE(SessionForT1(R"({"message":{"usage":{"input_tokens":100,"cache_read_input_tokens":1000}}})"
                                         "\n"));
  }

  // What one round of the loop does: the heartbeat, the pass, the metrics.
  void Round() {
    // Taken before the pass, as in the loop, so the reachability gauge tells how the host answered
    // at the start of the round. The heartbeat below goes straight to the API client, not through
    // sendHeartbeat, so its failure would leave no last error.
    const federation::WorkerHealth h = health(ctx_, w_);
    (void)w_.services.api.Heartbeat(ctx_, h);
    const Deadline started = Clock::now();
    auto pass = once(ctx_, w_);
    observePass(w_, h, Clock::now() - started, bool(pass));
  }

  // Shared with the worker through its options; the fixture keeps its own pointer to read the text
  // after each round.
  std::shared_ptr<metrics::WorkerMetrics> metrics_ = std::make_shared<metrics::WorkerMetrics>();
};

TEST_F(MetricsAfterAPass, GaugesShowTheSessionItsLeaseAndTheAgentHost) {
  Round();
  const std::string text = metrics_->Text();
  EXPECT_EQ(Value(text, R"(velmora_worker_passes_total{result="ok"})"), 1);
  EXPECT_EQ(Value(text, "velmora_worker_pass_duration_seconds_count"), 1);
  // A lower bound only: it rules out a gauge left at zero and a clock that counts from boot.
  EXPECT_GT(Value(text, "velmora_worker_last_pass_timestamp_seconds"), 1.7e9);
  EXPECT_EQ(Value(text, R"(velmora_worker_sessions{harness="claude",state="working"})"), 1);
  // No session is delivering; the series exists because observePass seeds each state of the
  // worker's own harness with 0.
  EXPECT_EQ(Value(text, R"(velmora_worker_sessions{harness="claude",state="delivering"})"), 0);
  // Cached input counts like fresh input: 100 + 1000 = 1100 tokens, over 200000, is 0.0055.
  EXPECT_DOUBLE_EQ(Value(text, R"(velmora_worker_session_occupancy_ratio{task="T-1"})"), 1100.0 / 200000);
  // A range, since time passes between the grant of the lease and the pass that publishes what is
  // left of it.
  const double left = Value(text, R"(velmora_worker_lease_seconds_left{task="T-1"})");
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 3600);
  EXPECT_EQ(Value(text, "velmora_worker_agent_host_reachable"), 1);
  // Routes as patterns, never with the worker's ID.
  EXPECT_EQ(Value(text, R"(velmora_worker_coordinator_request_duration_seconds_count{route="/v1/federation/workers"})"),
            1);
  EXPECT_EQ(Value(text, R"(velmora_worker_coordinator_request_duration_seconds_count{route="/v1/federation/workers/{id}/heartbeat"})"),
            1);
  EXPECT_EQ(Value(text, R"(velmora_worker_coordinator_request_duration_seconds_count{route="/v1/federation/events/ack"})"),
            1);
  EXPECT_EQ(Value(text, R"(velmora_worker_coordinator_request_failures_total{route="/v1/federation/events"})"), 0);
  // The worker is "me": its ID in a route label would make a separate series for each worker.
  EXPECT_EQ(text.find("/workers/me/"), std::string::npos);
  EXPECT_EQ(text.find("tok"), std::string::npos) << "no token";
}

TEST_F(MetricsAfterAPass, ADeliveryCountsItsGateAndEndsTheTasksSeries) {
  Round();
  WriteTestFile(wt_ + "/work.txt", "done\n");
  // The empty marker is what the second round acts on; the first one ran without it, with the
  // session still at work.
  WriteTestFile(wt_ + "/.velmora/done", "");
  Round();
  // Fatal, because the numbers below mean nothing without a delivery; the last error is printed to
  // show what stopped it.
  ASSERT_EQ(coordinator_.Completions().size(), 1u) << w_.cache.lastError;
  const std::string text = metrics_->Text();
  EXPECT_EQ(Value(text, "velmora_worker_deliveries_total"), 1);
  EXPECT_EQ(Value(text, R"(velmora_worker_gate_duration_seconds_count{result="passed"})"), 1);
  EXPECT_EQ(Value(text, R"(velmora_worker_gate_duration_seconds_count{result="failed"})"), 0);
  // Series by state fall to 0 and stay, while those by task vanish below, since they are built
  // from the session and lease records that the delivery removed.
  EXPECT_EQ(Value(text, R"(velmora_worker_sessions{harness="claude",state="working"})"), 0);
  EXPECT_FALSE(Has(text, "velmora_worker_session_occupancy_ratio{")) << "the session ended";
  EXPECT_FALSE(Has(text, "velmora_worker_lease_seconds_left{")) << "the lease ended";
  EXPECT_EQ(Value(text, "velmora_worker_rotations_total"), 0);
}

TEST_F(MetricsAfterAPass, FailuresAreCountedByStepAndRouteAndARotationOnceTheCoordinatorTakesIt) {
  Round();
  WriteTestFile(wt_ + "/" + std::string(harness::kHandoffReportFile),
                "NEXT: Write the farewell line\nWHY: the greeting is done\nREMAINING: NONE\nDEAD ENDS: NONE\n"
                "OPEN Q: NONE\nLEARNED: NONE\n");
  // Set by hand instead of by a pass. With the report already in the worktree, the next round goes
  // on to the release.
  w_.state.sessions["T-1"].HandoffRequested = true;
  testing::Fault refused;
  refused.method = "POST";
  refused.path_prefix = "/v1/federation/workers/me/handoff";
  refused.status = 503;
  coordinator_.AddFault(refused);
  Round();
  std::string text = metrics_->Text();
  // Counted by stepFailed through noteStepFailed, on the first failure already; the last error
  // would wait for the third in a row.
  EXPECT_EQ(Value(text, R"(velmora_worker_step_errors_total{step="release"})"), 1);
  EXPECT_EQ(Value(text, R"(velmora_worker_coordinator_request_failures_total{route="/v1/federation/workers/{id}/handoff"})"),
            1);
  EXPECT_EQ(Value(text, "velmora_worker_rotations_total"), 0) << "not taken yet";
  // The refused session keeps its ReleaseRef, which sessionState ranks above HandoffRequested, so
  // it shows as releasing until a later round gets the release through.
  EXPECT_EQ(Value(text, R"(velmora_worker_sessions{harness="claude",state="releasing"})"), 1);

  // With the fault gone, the third round repeats the release from the state the second one left,
  // and only then does the rotation count.
  coordinator_.ResetFaults();
  Round();
  ASSERT_EQ(coordinator_.Releases().size(), 1u) << w_.cache.lastError;
  text = metrics_->Text();
  EXPECT_EQ(Value(text, "velmora_worker_rotations_total"), 1);
  EXPECT_EQ(Value(text, R"(velmora_worker_sessions{harness="claude",state="releasing"})"), 0);
}

TEST_F(MetricsAfterAPass, AnAgentHostThatIsGoneReadsZeroAndAFailedPassIsCounted) {
  host_->Stop();
  testing::Fault down;
  // The prefix leaves the heartbeat's route alone, so what fails here is the pass itself, reading
  // its events.
  down.path_prefix = "/v1/federation/events";
  down.status = 503;
  coordinator_.AddFault(down);
  Round();
  const std::string text = metrics_->Text();
  // 0 and not absent: health had a client to ask and reported "unreachable", which observePass
  // publishes as false.
  EXPECT_EQ(Value(text, "velmora_worker_agent_host_reachable"), 0);
  EXPECT_EQ(Value(text, R"(velmora_worker_passes_total{result="failed"})"), 1);
  EXPECT_EQ(Value(text, R"(velmora_worker_coordinator_request_failures_total{route="/v1/federation/events"})"), 1);
}

TEST(SessionState, EachStepOfASessionHasItsState) {
  struct Case {
    const char* want;
    tolvar::Session s;
  };
  // Rows keep the fields of earlier steps set, as a real session does, so they check the order of
  // the tests in sessionState as well as each field. ResultSHA and Completed are tried apart
  // because either one alone means "delivering". Designated initializers must follow the order in
  // which Session declares its fields.
  const Case kCases[] = {
      {"starting", {}},
      {"working", {.PaneID = "%1"}},
      {"handoff_requested", {.PaneID = "%1", .HandoffRequested = true}},
      {"releasing", {.PaneID = "%1", .HandoffRequested = true, .ReleaseRef = "sha256:x"}},
      {"delivering", {.PaneID = "%1", .ResultSHA = "abc"}},
      {"delivering", {.PaneID = "%1", .HandoffRequested = true, .Completed = true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(sessionState(c.s), c.want);
  }
}

}  // namespace
}  // namespace velmora::daemon
