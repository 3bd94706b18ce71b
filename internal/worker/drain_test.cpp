// Draining inside real poll passes: real git with a bare remote, both
// doubles. A draining worker asks every agent for its report at once,
// releases each task through the rotation path, releases a task leased
// meanwhile without an agent, and is done when it holds nothing.
#include "internal/worker/drain.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "internal/continuity/handoff.h"
#include "internal/harness/handoff_report.h"
#include "internal/platform/log.h"
#include "internal/platform/pid_file.h"
#include "internal/tolvar/methods.h"
#include "internal/worker/pass.h"
#include "internal/worker/state.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/child.h"
#include "testing/support/doubles_worker_fixture.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"
#include "testing/support/worker_wiring.h"

namespace velmora::daemon {
namespace {

using testing::WriteTestFile;

// A worker "me" running agents for T-1 and T-2, started by its own passes.
class Drain : public DoublesWorker {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Wire("codex", ""));
    w_.services.startTimings.agent_attach_poll = std::chrono::milliseconds(10);
    w_.services.startTimings.claude_trust_observe_window = std::chrono::milliseconds(0);
    for (const char* id : {"T-1", "T-2"}) {
      coordinator_.CreateTask({.id = id, .project = "demo"});
      coordinator_.LeaseTask(id, "me");
    }
    for (int i = 0; i < 3 && w_.state.sessions.size() < 2; ++i) Pass();
    ASSERT_EQ(w_.state.sessions.size(), 2u) << w_.cache.lastError;
  }

  void Pass() { ASSERT_TRUE(once(ctx_, w_)); }
  std::string Worktree(const std::string& task) { return dir_.Path("wt/" + task); }
  size_t Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : logs_) n += l.ends_with(" " + line);  // after the date and time
    return n;
  }
  std::vector<std::string> PromptsOf(const std::string& task) {
    auto pane = host_->Pane(host_->WorktreePane(Worktree(task)));
    return pane ? pane->prompts : std::vector<std::string>{};
  }
  // The coordinator's release of a task: its body, null when none came.
  nlohmann::json ReleaseOf(const std::string& task) {
    nlohmann::json found;
    for (const auto& r : coordinator_.Releases()) {
      if (r.body["task_id"] == task) {
        EXPECT_TRUE(found.is_null()) << "released twice: " << task;
        found = r.body;
      }
    }
    return found;
  }
  continuity::Handoff Document(const nlohmann::json& release) {
    continuity::Handoff h;
    auto doc = coordinator_.GetArtifact(release.value("handoff_ref", ""));
    EXPECT_TRUE(doc) << release.dump();
    if (doc) {
      EXPECT_TRUE(continuity::Decode(*doc, &h)) << *doc;
    }
    return h;
  }
};

TEST_F(Drain, HandsEveryTaskOnThenHoldsNothing) {
  git_.Commit(Worktree("T-1"), {{"greeting.txt", "hello\n"}}, "greet");
  WriteTestFile(Worktree("T-1") + "/notes.txt", "one\n");
  WriteTestFile(Worktree("T-2") + "/notes.txt", "two\n");
  EXPECT_FALSE(finishDrain(w_)) << "not draining";
  Pass();
  EXPECT_EQ(PromptsOf("T-1").size(), 1u) << "no request below the threshold";

  beginDrain(w_);
  beginDrain(w_);
  EXPECT_EQ(Logged("drain requested: every task is handed on, then the worker exits"), 1u);
  Pass();
  Pass();
  for (const char* task : {"T-1", "T-2"}) {
    SCOPED_TRACE(task);
    ASSERT_EQ(w_.state.sessions.count(task), 1u);
    EXPECT_TRUE(w_.state.sessions[task].HandoffRequested);
    EXPECT_EQ(w_.state.sessions[task].HandoffReason, "manual");
    EXPECT_EQ(PromptsOf(task), (std::vector<std::string>{"Read TASK.md at the worktree root and execute it.",
                                                        std::string(harness::kHandoffRequestPrompt)}))
        << "asked once, however empty its window";
    EXPECT_EQ(Logged("task " + std::string(task) + ": draining; handoff report requested"), 1u);
  }
  EXPECT_FALSE(finishDrain(w_)) << "both sessions are held";

  // T-1's agent answers; T-2's does not within the wait. T-3 is leased
  // meanwhile.
  WriteTestFile(Worktree("T-1") + "/" + std::string(harness::kHandoffReportFile), kReport);
  w_.settings.handoffWait = Duration::zero();
  coordinator_.CreateTask({.id = "T-3", .project = "demo"});
  coordinator_.LeaseTask("T-3", "me");
  Pass();
  EXPECT_TRUE(w_.state.sessions.empty());

  const nlohmann::json r1 = ReleaseOf("T-1"), r2 = ReleaseOf("T-2"), r3 = ReleaseOf("T-3");
  const continuity::Handoff h1 = Document(r1), h2 = Document(r2);
  EXPECT_EQ(h1.Meta.Reason, "manual");
  EXPECT_EQ(h1.Action, "Write the farewell line \xE2\x80\x94 the greeting is done");
  EXPECT_EQ(h2.Meta.Reason, "manual");
  EXPECT_EQ(h2.Action.substr(0, 27), "Read the latest commits, th") << "the answers of an agent that left none";
  for (const auto& [release, files] :
       std::vector<std::pair<nlohmann::json, std::vector<std::pair<std::string, std::string>>>>{
           {r1, {{"greeting.txt", "hello\n"}, {"notes.txt", "one\n"}}}, {r2, {{"notes.txt", "two\n"}}}}) {
    SCOPED_TRACE(release.dump());
    for (const auto& [path, content] : files) {
      EXPECT_EQ(git_.Git(git_.remote(), {"show", std::string(release["anchor_sha"]) + ":" + path}), content)
          << "the agent's work is on the remote at the anchor";
    }
  }
  EXPECT_EQ(r3.value("handoff_ref", "x"), "");
  EXPECT_EQ(r3.value("anchor_sha", "x"), "");
  EXPECT_EQ(host_->Requests(tolvar::kAgentStart).size(), 2u) << "no agent for T-3";
  EXPECT_EQ(Logged("task T-3: released without an agent: the worker is draining"), 1u);

  // A task handed here with a handoff goes on with that handoff.
  coordinator_.CreateTask({.id = "T-4", .project = "demo"});
  coordinator_.LeaseTask("T-4", "me", std::string(r1["handoff_ref"]));
  Pass();
  const nlohmann::json r4 = ReleaseOf("T-4");
  EXPECT_EQ(r4["handoff_ref"], r1["handoff_ref"]);
  EXPECT_EQ(r4["anchor_sha"], r1["anchor_sha"]);
  EXPECT_EQ(host_->Requests(tolvar::kAgentStart).size(), 2u);

  ASSERT_TRUE(finishDrain(w_));
  EXPECT_TRUE(w_.state.leases.empty());
  EXPECT_EQ(Logged("drained: every task handed on; exiting"), 1u);
  auto saved = DecodeState(testing::ReadTestFile(dir_.Path("state.json")));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Sessions.empty());
  EXPECT_TRUE(saved->Leases.empty());
  EXPECT_EQ(coordinator_.Releases().size(), 4u) << "each task released once";
}

// A lease whose release the coordinator took stays held by its version: the
// same task leased here again is new work and is handed on again.
TEST_F(Drain, ATaskLeasedAgainAfterItsReleaseIsHandedOnAgain) {
  beginDrain(w_);
  w_.settings.handoffWait = Duration::zero();
  Pass();  // both asked
  Pass();  // both released without a report
  ASSERT_TRUE(w_.state.sessions.empty());
  ASSERT_EQ(coordinator_.Releases().size(), 2u);
  const std::string ref = coordinator_.Releases()[0].body["handoff_ref"];
  coordinator_.LeaseTask(coordinator_.Releases()[0].body["task_id"], "me", ref);
  Pass();
  ASSERT_EQ(coordinator_.Releases().size(), 3u);
  EXPECT_EQ(coordinator_.Releases()[2].body["handoff_ref"], ref);
  EXPECT_TRUE(finishDrain(w_));
}

// A rotation published just before the drain began: until its TaskReleased
// event is taken in, the lease is still here, and must not go back twice
// (the second time with the handoff it was leased with).
TEST_F(Drain, ATaskReleasedJustBeforeTheDrainIsNotReleasedAgain) {
  w_.state.sessions["T-1"].HandoffRequested = true;
  WriteTestFile(Worktree("T-1") + "/" + std::string(harness::kHandoffReportFile), kReport);
  Pass();
  ASSERT_EQ(coordinator_.Releases().size(), 1u);
  ASSERT_EQ(w_.state.leases.count("T-1"), 1u);
  beginDrain(w_);
  coordinator_.ClearRequests();
  handOnUnstarted(ctx_, w_);
  for (const auto& r : coordinator_.Requests()) EXPECT_FALSE(r.target.ends_with("/handoff")) << r.body;
}

// An agent whose pane is gone cannot be asked: its work is handed on as it
// stands, and no agent is started for it again.
TEST_F(Drain, AnAgentWhosePaneIsGoneIsHandedOnWithoutAReport) {
  WriteTestFile(Worktree("T-2") + "/notes.txt", "two\n");
  host_->LosePanes();
  beginDrain(w_);
  for (int i = 0; i < 3 && !w_.state.sessions.empty(); ++i) Pass();
  EXPECT_TRUE(w_.state.sessions.empty());
  const nlohmann::json r2 = ReleaseOf("T-2");
  ASSERT_FALSE(r2.is_null());
  EXPECT_EQ(git_.Git(git_.remote(), {"show", std::string(r2["anchor_sha"]) + ":notes.txt"}), "two\n");
  EXPECT_EQ(Document(r2).Meta.Reason, "manual");
  EXPECT_EQ(host_->Requests(tolvar::kAgentStart).size(), 2u);
  EXPECT_TRUE(finishDrain(w_));
}

// The operator's side: the worker is found by its pid file, checked to be a
// velmora-worker, signalled, and waited for.
TEST(DrainRunning, RefusesWhatIsNotARunningWorker) {
  testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  std::vector<std::string> said;
  auto say = [&](const std::string& line) { said.push_back(line); };

  auto none = drainRunning(Context::Background(), state, say);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "drain: no velmora-worker runs on " + state + ": no process holds " + state +
                                     ".pid: file does not exist");

  // This test program holds the file: it is no worker and is not signalled.
  auto held = PidFile::Hold(pidFilePath(state));
  ASSERT_TRUE(held) << held.error().Text();
  auto other = drainRunning(Context::Background(), state, say);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text().rfind("drain: process " + std::to_string(::getpid()) + " holding " + state +
                                           ".pid is \"",
                                       0),
            0u)
      << other.error().Text();
  EXPECT_TRUE(said.empty());
}

}  // namespace
}  // namespace velmora::daemon
