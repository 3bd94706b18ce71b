// The poll pass against the coordinator double (and the agent host double
// where panes are closed): reconciliation, hydration, save and acknowledgement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <thread>

#include "internal/worker/intake.h"
#include "internal/worker/loop.h"
#include "internal/worker/pass.h"
#include "internal/worker/state.h"
#include "internal/worker/step_runner.h"
#include "internal/worker/task_step.h"
#include "internal/platform/files.h"
#include "internal/tolvar/agent.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/git_repo.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/worker_wiring.h"

namespace velmora::daemon {
namespace {

class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coordinator_.Start());
    auto w = testing::RegisteredWorker(ctx_, testing::WorkerOptions(coordinator_.url(), dir_.Path("state.json")));
    ASSERT_TRUE(w) << w.error().Text();
    w_ = std::move(*w);
  }
  size_t TaskListFetches() {
    size_t n = 0;
    for (const auto& r : coordinator_.Requests()) n += r.target == "/v1/tasks";
    return n;
  }

  testing::TempDir dir_;
  testing::CoordinatorDouble coordinator_;
  worker w_;
  Context ctx_ = Context::Background();
};

TEST_F(Pass, EmptyFeedReconcilesLeases) {
  std::string mine = coordinator_.CreateTask({.id = "mine", .project = "p"});
  std::string theirs = coordinator_.CreateTask({.id = "theirs", .project = "p"});
  ASSERT_TRUE(once(ctx_, w_));  // takes in the two creations
  ASSERT_TRUE(coordinator_.LeaseTask(mine, "me", std::string("h-1")));
  ASSERT_TRUE(coordinator_.LeaseTask(theirs, "other"));
  w_.state.leases["gone"] = lease{"x", 1, Time()};
  w_.state.leases["theirs"] = lease{"", 1, Time()};
  w_.state.cursor = 1000;  // past every event: the feed is empty
  coordinator_.ClearRequests();
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_EQ(w_.state.leases.size(), 1u);
  ASSERT_EQ(w_.state.leases.count("mine"), 1u);
  EXPECT_EQ(w_.state.leases["mine"].HandoffRef, "h-1");
  EXPECT_EQ(w_.state.leases["mine"].Version, 2);
  EXPECT_EQ(w_.state.tasks["theirs"].State, "leased") << "every listed task is cached";
  EXPECT_EQ(TaskListFetches(), 1u);
  EXPECT_EQ(coordinator_.AckedCursor("me"), 1000u);
}

// An idle pass costs the same with a cache of any size: nothing changed, so
// nothing is encoded, and the acknowledgement still goes out.
TEST_F(Pass, PassThatChangesNothingEncodesNothing) {
  coordinator_.CreateTask({.id = "mine", .project = "p"});
  ASSERT_TRUE(coordinator_.LeaseTask("mine", "me"));
  for (int i = 0; i < 20000; ++i) {
    w_.state.tasks["old-" + std::to_string(i)] = domain::Task{.ID = "old-" + std::to_string(i), .Title = "gone"};
  }
  w_.state.cursor = 1000;  // past every event: each pass reconciles
  ASSERT_TRUE(once(ctx_, w_));
  ASSERT_EQ(w_.state.leases.count("mine"), 1u);
  const uint64_t encodes = w_.cache.lastSave.encodes;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(once(ctx_, w_));
  EXPECT_EQ(w_.cache.lastSave.encodes, encodes);
  EXPECT_EQ(w_.state.leases.count("mine"), 1u) << "a lease listed as it was is kept";
  EXPECT_EQ(coordinator_.Acks().size(), 4u);
}

// The list is read by each task's text while the cache is unchanged: every
// way a listed task or the cache can change must still reach the cache.
TEST_F(Pass, QuietPassesFollowEveryChangeOfTheList) {
  coordinator_.CreateTask({.id = "a", .project = "p", .title = "A"});
  coordinator_.CreateTask({.id = "b", .project = "p"});
  w_.state.cursor = 1000;
  auto pass = [&] {
    auto st = once(ctx_, w_);
    ASSERT_TRUE(st) << st.error().Text();
  };
  pass();
  pass();
  ASSERT_EQ(w_.state.tasks.at("a").Title, "A");

  ASSERT_TRUE(coordinator_.PatchTask("a", {{"title", "A2"}}));
  pass();
  EXPECT_EQ(w_.state.tasks.at("a").Title, "A2") << "a task listed differently";

  w_.state.tasks["a"].Title = "changed here";  // as a step of the worker might
  pass();
  EXPECT_EQ(w_.state.tasks.at("a").Title, "A2") << "a cached task changed since the last list";

  ASSERT_TRUE(coordinator_.LeaseTask("b", "me", std::string("h")));
  pass();
  pass();
  ASSERT_EQ(w_.state.leases.count("b"), 1u);
  EXPECT_EQ(w_.state.leases.at("b").HandoffRef, "h");
  ASSERT_TRUE(coordinator_.PatchTask("b", {{"state", "queued"}, {"lease", nullptr}}));
  pass();
  EXPECT_EQ(w_.state.leases.count("b"), 0u) << "a lease the list no longer shows";

  // A list naming a task twice: the last listing counts, on every pass.
  const std::string twice = R"([{"id":"a","title":"first","state":"leased","lease":{"harness_id":"me","until":"2030-01-01T00:00:00Z"}},)"
                            R"({"id":"b"},{"id":"a","title":"second"}])";
  const std::string once_more = R"([{"id":"a","title":"first"},{"id":"b"}])";
  for (const std::string* body : {&twice, &twice, &once_more, &twice}) {
    coordinator_.ResetFaults();
    coordinator_.AddFault({.method = "GET", .path_prefix = "/v1/tasks", .kind = testing::Fault::Kind::kStatus,
                           .status = 200, .body = *body});
    pass();
    EXPECT_EQ(w_.state.tasks.at("a").Title, body == &once_more ? "first" : "second");
    // Leased by its first listing: as the list is read in order, noted.
    EXPECT_EQ(w_.state.leases.count("a"), body == &once_more ? 0u : 1u);
  }

  // A list that breaks off half way changes nothing, and the next one is
  // read in full.
  coordinator_.ResetFaults();
  coordinator_.AddFault({.method = "GET", .path_prefix = "/v1/tasks", .kind = testing::Fault::Kind::kStatus,
                         .status = 200, .body = R"([{"id":"a","title":"half"},{"id":)"});
  EXPECT_FALSE(once(ctx_, w_));
  EXPECT_EQ(w_.state.tasks.at("a").Title, "second");
  coordinator_.ResetFaults();
  pass();
  EXPECT_EQ(w_.state.tasks.at("a").Title, "A2");
}

// A large federation's list passes the 64 MiB that bounds every other
// answer, and reconciliation reads it.
TEST_F(Pass, ListOverTheAnswerBoundReconciles) {
  // The list streams past the bound of one answer; a small bound shows it
  // as well as the real 64 MiB, at a cost the sanitizers can afford.
  HttpLimits small;
  small.max_body = size_t(1) << 20;
  w_.services.api.HTTP = std::shared_ptr<HttpClient>(NewCurlHttpClient(small));
  const std::string description(size_t(300) << 10, 'd');  // 1.5 MiB in all
  for (int i = 0; i < 5; ++i) {
    coordinator_.CreateTask({.id = "t" + std::to_string(i), .project = "p", .description = description});
  }
  ASSERT_TRUE(coordinator_.LeaseTask("t3", "me"));
  w_.state.cursor = 1000;
  auto st = reconcileLeases(ctx_, w_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(w_.state.tasks.size(), 5u);
  EXPECT_EQ(w_.state.tasks.at("t4").Description, description);
  ASSERT_EQ(w_.state.leases.count("t3"), 1u);
}

TEST_F(Pass, UncachedLeasesAreHydratedWithOneFetch) {
  coordinator_.CreateTask({.id = "a", .project = "p"});
  coordinator_.CreateTask({.id = "b", .project = "p"});
  // Only the lease events are seen: the creations are before the cursor.
  w_.state.cursor = 2;
  coordinator_.LeaseTask("a", "me");
  coordinator_.LeaseTask("b", "me");
  coordinator_.ClearRequests();
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_EQ(TaskListFetches(), 1u);
  EXPECT_EQ(w_.state.tasks.count("a") + w_.state.tasks.count("b"), 2u);
  EXPECT_EQ(w_.state.cursor, 4u);
}

TEST_F(Pass, FailuresEndThePassWithTheirMessages) {
  coordinator_.CreateTask({.id = "a", .project = "p"});
  w_.state.cursor = 1;
  coordinator_.LeaseTask("a", "me");
  testing::Fault fail;
  fail.path_prefix = "/v1/tasks";
  fail.status = 503;
  fail.body = "down for maintenance\n";
  coordinator_.AddFault(fail);
  auto st = once(ctx_, w_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "hydrate leased task a: federation: 503 Service Unavailable: down for maintenance");
  EXPECT_FALSE(coordinator_.AckedCursor("me").has_value());

  w_.state.cursor = 1000;
  st = once(ctx_, w_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "reconcile leased tasks: federation: 503 Service Unavailable: down for maintenance");
}

// One record that does not decode is recorded and skipped; the rest of the
// answer is taken in and the cursor moves past it. Only an answer that is
// not a list of records fails the pass.
TEST_F(Pass, BadRecordsAreSkippedNotStallingTheWorker) {
  coordinator_.CreateTask({.id = "good", .project = "p"});
  const uint64_t bad = coordinator_.AppendRawEvent(
      R"({"seq":2,"type":"TaskLeased","task_id":"good","version":2,"at":"not-a-time","payload":{"harness_id":"me"}})");
  coordinator_.LeaseTask("good", "me");
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_EQ(bad, 2u);
  EXPECT_EQ(w_.cache.lastError.rfind("event 2 skipped: ", 0), 0u) << w_.cache.lastError;
  EXPECT_EQ(w_.state.leases.count("good"), 1u) << "the later lease event was taken in";
  EXPECT_EQ(coordinator_.AckedCursor("me"), w_.state.cursor);
  EXPECT_GE(w_.state.cursor, 3u);

  // A listed task with an impossible lease time: the list is taken in without it.
  coordinator_.CreateTask({.id = "odd", .project = "p"});
  ASSERT_TRUE(coordinator_.PatchTask("odd", {{"state", "leased"}, {"lease", {{"harness_id", "me"}, {"until", "soon"}}}}));
  ASSERT_TRUE(once(ctx_, w_));  // takes in the creation
  w_.cache.lastError.clear();
  w_.cache.stepFailures.clear();  // the lease's start fails here too, on purpose of another test
  ASSERT_TRUE(once(ctx_, w_)) << "a quiet pass reconciles";
  EXPECT_EQ(w_.cache.lastError.rfind("task \"odd\" of the task list skipped: ", 0), 0u) << w_.cache.lastError;
  EXPECT_EQ(w_.state.leases.count("good"), 1u);

  // Not a list at all: the pass fails.
  testing::Fault garbage;
  garbage.path_prefix = "/v1/federation/events";
  garbage.kind = testing::Fault::Kind::kStatus;
  garbage.status = 200;
  garbage.body = R"({"events":{"seq":1},"cursor":1})";
  coordinator_.AddFault(garbage);
  EXPECT_FALSE(once(ctx_, w_));
}

TEST_F(Pass, UnwritableStateMeansNoAcknowledgement) {
  testing::WriteTestFile(dir_.Path("file"), "x");
  w_.settings.statePath = dir_.Path("file/state.json");
  EXPECT_FALSE(once(ctx_, w_));
  EXPECT_FALSE(coordinator_.AckedCursor("me").has_value());
}

TEST_F(Pass, CompletedTaskWhosePaneWillNotCloseIsSeenAgain) {
  auto host = testing::TolvarDouble::Start(dir_.Path("tolvar.sock"));
  ASSERT_TRUE(host) << host.error().Text();
  auto client = tolvar::New((*host)->address());
  w_.services.tolvar = client.get();
  const std::string wt = dir_.Path("wt");
  // Only the marker's directory: with the marker itself the watch would try
  // to deliver the task in the same pass.
  ASSERT_TRUE(MkdirAll(wt + "/.velmora"));
  coordinator_.CreateTask({.id = "t", .project = "p"});
  ASSERT_TRUE(once(ctx_, w_));
  const uint64_t before = w_.state.cursor;
  ASSERT_TRUE(tolvar::Worktree(ctx_, *client, dir_.path(), wt));
  w_.state.sessions["t"] = tolvar::Session{.PaneID = client->RootPane(wt), .Worktree = wt};
  w_.state.leases["t"] = lease{};
  testing::TolvarFault refuse;
  refuse.refuse = "no such pane";
  (*host)->SetFault("pane.close", refuse);
  coordinator_.EmitEvent("TaskCompleted", "t");
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_EQ(w_.state.cursor, before) << "the event stays unacknowledged";
  EXPECT_EQ(w_.state.sessions.count("t"), 1u);
  EXPECT_EQ(w_.state.leases.count("t"), 0u);
  EXPECT_EQ(w_.cache.lastError, "close completed pane t: tolvar protocol error: no such pane");

  (*host)->ClearFaults();
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_GT(w_.state.cursor, before);
  EXPECT_EQ(w_.state.sessions.count("t"), 0u);
  EXPECT_FALSE(Exists(wt + "/.velmora")) << "marker directory removed";
  ASSERT_EQ((*host)->Requests("pane.close").size(), 2u);
}

TEST_F(Pass, CompletedTaskWhosePaneTheAgentHostNoLongerHasIsDone) {
  auto host = testing::TolvarDouble::Start(dir_.Path("tolvar.sock"));
  ASSERT_TRUE(host) << host.error().Text();
  auto client = tolvar::New((*host)->address());
  w_.services.tolvar = client.get();
  coordinator_.CreateTask({.id = "t", .project = "p"});
  ASSERT_TRUE(once(ctx_, w_));
  // The agent host restarted since: it refuses both pane.close and pane.get.
  w_.state.sessions["t"] = tolvar::Session{.PaneID = "%9", .Worktree = dir_.Path("wt")};
  coordinator_.EmitEvent("TaskCompleted", "t");
  const uint64_t before = w_.state.cursor;
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_GT(w_.state.cursor, before);
  EXPECT_EQ(w_.state.sessions.count("t"), 0u);
  EXPECT_EQ(w_.cache.lastError, "");
  EXPECT_EQ((*host)->Requests("pane.get").size(), 1u);
  EXPECT_TRUE((*host)->Requests("pane.close").empty()) << "a pane found gone is not closed";
}

// A start that fails on every pass is only logged each time; the third in a
// row reaches the heartbeat's last error, once.
TEST_F(Pass, AStepFailingPassAfterPassIsRecordedOnce) {
  coordinator_.CreateTask({.id = "a", .project = "p"});
  ASSERT_TRUE(coordinator_.LeaseTask("a", "me"));
  const std::string want = "task a: start failed on 3 passes in a row: project \"p\" is not configured on worker";
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    w_.cache.lastError.clear();
    ASSERT_TRUE(once(ctx_, w_));
    EXPECT_EQ(w_.cache.lastError, pass == 3 ? want : "");
  }
  coordinator_.EmitEvent("TaskBlocked", "a");
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_TRUE(w_.cache.stepFailures.empty()) << "a task that is gone has no streak";
  EXPECT_EQ(w_.cache.journal.size(), 0u);
}

// A start that fails on every pass is told once; again, with the count,
// when it fails another way (here git refusing with several lines, which
// come out on one line that names the step); and once when it works again.
// The same whether the start runs in the pass or beside the loop, on a
// worker of its own.
TEST_F(Pass, AFailureRepeatedOnEveryPassIsToldOnceThenWhenItChangesAndWhenItEnds) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside the loop" : "in the pass");
    testing::TempDir dir;
    testing::CoordinatorDouble coordinator;
    ASSERT_TRUE(coordinator.Start());
    auto made = testing::RegisteredWorker(ctx_, testing::WorkerOptions(coordinator.url(), dir.Path("state.json")));
    ASSERT_TRUE(made) << made.error().Text();
    worker& w = *made;
    std::unique_ptr<StepRunner> runner;
    if (beside) {
      runner = std::make_unique<StepRunner>(ctx_, 2);
      w.services.steps = runner.get();
    }
    auto pass = [&] {
      ASSERT_TRUE(once(ctx_, w));
      while (stepBusy(w, "a")) {
        takeInSteps(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    testing::LogCapture log;
    coordinator.CreateTask({.id = "a", .project = "p"});
    ASSERT_TRUE(coordinator.LeaseTask("a", "me"));
    for (int n = 1; n <= 4; ++n) ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(log.Take(), std::vector<std::string>{"lease a: project \"p\" is not configured on worker"});

    testing::GitRepo git(dir.Path("git"));
    w.settings.projects["p"] = projectConfig{git.base(), dir.Path("wt"), "origin", ""};
    const std::string hook = git.base() + "/.git/hooks/pre-commit";
    testing::WriteTestFile(hook, "#!/bin/sh\necho 'Author identity unknown'\necho '*** Please tell me who you are.'\nexit 1\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    for (int n = 5; n <= 7; ++n) ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(log.Take(), std::vector<std::string>{
                              "task a: start failed on 5 passes: create worktree: Author identity unknown\\n*** Please "
                              "tell me who you are.\\n: exit status 1"});
    EXPECT_EQ(w.cache.lastError.rfind("task a: start failed on 3 passes in a row: project", 0), 0u) << w.cache.lastError;

    ASSERT_TRUE(RemoveFile(hook));
    auto host = testing::TolvarDouble::Start(dir.Path("tolvar.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    auto client = tolvar::New((*host)->address());
    w.services.tolvar = client.get();
    w.settings.harness = "claude";
    w.services.startTimings.agent_attach_poll = std::chrono::milliseconds(10);
    w.services.startTimings.claude_trust_observe_window = std::chrono::milliseconds(0);
    ASSERT_NO_FATAL_FAILURE(pass());
    ASSERT_EQ(w.state.sessions.count("a"), 1u);
    const std::vector<std::string> started = log.Take();
    ASSERT_EQ(started.size(), 3u) << ::testing::PrintToString(started);
    EXPECT_EQ(started[2], "task a: start ok again after 7 failed passes");
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_EQ(log.Take(), std::vector<std::string>{}) << "nothing more to tell";
    if (runner) runner->Stop();
  }
}

}  // namespace
}  // namespace velmora::daemon
