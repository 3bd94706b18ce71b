// A leased task runs, end to end: the real worker binary, real git (a bare
// remote and base checkouts) and both doubles. A fresh start gets its
// worktree, TASK.md commit, agent and prompt; a second worker picks the task
// up from a handoff document, or refuses a document that does not match.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "internal/worker/state.h"
#include "internal/continuity/handoff.h"
#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kFresh = "Read TASK.md at the worktree root and execute it.";
constexpr const char* kPickup =
    "Read TASK.md at the worktree root and execute it. A validated handoff exists; inspect local Git "
    "history and the recorded checkpoint before continuing.";

class TaskStart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }

  Machine Boot(const std::string& id, const std::string& base) {
    return BootCodexMachine(dir_, coordinator_.url(), git_, id, base);
  }

  // A handoff document of the task anchored at a commit of its branch,
  // stored at the coordinator under ref.
  continuity::Handoff StoreHandoff(const std::string& ref, const std::string& task, const std::string& anchor) {
    continuity::Handoff h;
    h.Meta = {"h-" + task, "", "threshold", 1};
    h.Anchor = {anchor, "velmora/" + task, {}};
    h.Remaining = {"check the greeting wording"};
    h.Action = "Run the tests and fix the greeting wording";
    auto doc = continuity::Encode(h);
    EXPECT_TRUE(doc) << doc.error().Text();
    coordinator_.PutArtifact(ref, doc ? *doc : "");
    return h;
  }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
};

TEST_F(TaskStart, FreshStartThenPickupOnAnotherMachine) {
  // The remote moves on after the base checkout was cloned: start must fast-forward.
  std::string other = git_.Clone(dir_.Path("other"));
  std::string tip = git_.Commit(other, {{"lib.txt", "v2\n"}}, "second commit");
  git_.Git(other, {"push", "-q", "origin", "main"});

  coordinator_.CreateTask({.id = "T-1", .project = "demo", .title = "Say hello",
                           .description = "Add a greeting.", .acceptance = {"README greets"}});
  coordinator_.LeaseTask("T-1", "m1");
  Machine m1 = Boot("m1", git_.base());
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 1; }, seconds(20))) << m1.worker->Log();
  EXPECT_EQ(m1.Prompts()[0], kFresh);

  const std::string wt = m1.root + "/T-1";
  EXPECT_EQ(git_.Head(git_.base()), tip) << "base fast-forwarded";
  EXPECT_EQ(git_.Git(wt, {"branch", "--show-current"}), "velmora/T-1\n");
  EXPECT_EQ(git_.Git(wt, {"log", "--format=%s", "-2"}), "velmora: TASK.md\nsecond commit\n");
  const std::string task_md = ReadTestFile(wt + "/TASK.md");
  auto state = m1.State();
  ASSERT_EQ(state.Sessions.count("T-1"), 1u);
  const tolvar::Session& s = state.Sessions["T-1"];
  EXPECT_EQ(s.TaskFileSHA, domain::Hash(task_md));
  EXPECT_EQ(s.Worktree, wt);
  EXPECT_EQ(s.Harness, "codex");
  EXPECT_EQ(s.AgentName, "cx-t-1");
  EXPECT_FALSE(s.PaneID.empty());
  EXPECT_EQ(m1.host->Requests("agent.start").size(), 1u);

  // The first agent's work is pushed and handed off at its HEAD.
  git_.Commit(wt, {{"README.md", "hello, reader\n"}}, "greet");
  git_.Git(wt, {"push", "-q", "origin", "velmora/T-1"});
  const continuity::Handoff h = StoreHandoff("ref-h1", "T-1", git_.Head(wt));
  m1.worker->Signal(SIGTERM);
  ASSERT_EQ(m1.worker->Wait(seconds(10)), 0);

  std::string base2 = git_.Clone(dir_.Path("base2"));
  coordinator_.LeaseTask("T-1", "m2", std::string("ref-h1"));
  Machine m2 = Boot("m2", base2);
  ASSERT_TRUE(Eventually([&] { return m2.Prompts().size() == 1; }, seconds(20))) << m2.worker->Log();
  EXPECT_EQ(m2.Prompts()[0], kPickup);
  const std::string wt2 = m2.root + "/T-1";
  EXPECT_EQ(git_.Head(wt2), h.Anchor.GitSHA);
  EXPECT_EQ(git_.Git(wt2, {"branch", "--show-current"}), "velmora/T-1\n");
  EXPECT_EQ(m2.State().Sessions["T-1"].TaskFileSHA, domain::Hash(task_md)) << "also on a pickup";
  m2.worker->Signal(SIGTERM);
  EXPECT_EQ(m2.worker->Wait(seconds(10)), 0);
}

// The agent host lost its panes while the agent that took the task up from
// a handoff was at work: the task is started again in its worktree, which
// has moved on from the handoff's anchor and is taken as it stands.
TEST_F(TaskStart, AnAgentWhosePaneIsLostStartsAgainInItsOwnWorktree) {
  coordinator_.CreateTask({.id = "T-8", .project = "demo"});
  coordinator_.LeaseTask("T-8", "m1");
  Machine m1 = Boot("m1", git_.base());
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 1; }, seconds(20))) << m1.worker->Log();
  const std::string wt = m1.root + "/T-8";
  StoreHandoff("ref-h8", "T-8", git_.Head(wt));
  coordinator_.LeaseTask("T-8", "m1", std::string("ref-h8"));
  ASSERT_TRUE(Eventually([&] { return m1.State().Leases["T-8"].HandoffRef == "ref-h8"; }, seconds(20)));
  const std::string work = git_.Commit(wt, {{"notes.txt", "hello\n"}}, "work");

  m1.host->LosePanes();
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 2; }, seconds(20))) << m1.worker->Log();
  EXPECT_EQ(m1.Prompts()[1], kPickup);
  EXPECT_EQ(git_.Head(wt), work) << "the work stays where the agent left it";
  auto state = m1.State();
  EXPECT_EQ(state.Sessions["T-8"].Worktree, wt);
  EXPECT_EQ(state.Sessions["T-8"].PaneID, m1.host->WorktreePane(wt));
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m1.Prompts().size(), 2u) << "started again once";
  EXPECT_EQ(m1.worker->CountInLog("task T-8: pane p1 is gone (tolvar protocol error: pane not found: p1)"), 1u)
      << m1.worker->Log();
  EXPECT_EQ(m1.worker->CountInLog("lease T-8: "), 0u) << m1.worker->Log();
  m1.worker->Signal(SIGTERM);
  EXPECT_EQ(m1.worker->Wait(seconds(10)), 0);
}

TEST_F(TaskStart, MismatchedHandoffIsRefusedAndNoAgentStarts) {
  std::string other = git_.Clone(dir_.Path("other"));
  auto task_file = [](const std::string& id) {
    domain::Task t;
    t.ID = id;
    t.Source = "test";
    t.ExternalID = id;
    t.Project = "demo";
    return continuity::RenderTaskFile(t);
  };
  auto handoff = [&](const std::string& id, const std::string& anchor, std::vector<continuity::Dirty> dirty) {
    continuity::Handoff h;
    h.Meta = {"h-" + id, "", "threshold", 1};
    h.Anchor = {anchor, "velmora/" + id, std::move(dirty)};
    h.Remaining = {"everything"};
    h.Action = "Write the notes file";
    auto doc = continuity::Encode(h);
    EXPECT_TRUE(doc) << doc.error().Text();
    coordinator_.PutArtifact("ref-" + id, doc ? *doc : "");
    coordinator_.CreateTask({.id = id, .project = "demo"});
    coordinator_.LeaseTask(id, "m1", "ref-" + id);
  };
  // Dirty file differs from the document.
  git_.Git(other, {"switch", "-q", "-c", "a2"});
  std::string a2 = git_.Commit(other, {{"TASK.md", task_file("T-2")}, {"notes.txt", "real\n"}}, "anchor 2");
  handoff("T-2", a2, {{"notes.txt", domain::Hash("something else\n")}});
  // TASK.md of the anchor is not the task's.
  git_.Git(other, {"switch", "-q", "-c", "a5", "main"});
  std::string a5 = git_.Commit(other, {{"TASK.md", "# tampered\n"}}, "anchor 5");
  handoff("T-5", a5, {});
  git_.Git(other, {"push", "-q", "origin", "a2", "a5"});
  // A worktree already at the path holds a commit the anchor does not have
  // (one it only lags behind is moved to the anchor): it is moved aside,
  // and the fresh pickup meets the anchor's tampered TASK.md.
  handoff("T-6", a5, {});
  git_.Git(git_.base(), {"worktree", "add", "-q", "-b", "velmora/T-6", dir_.Path("m1/worktrees/T-6"), "HEAD"});
  git_.Commit(dir_.Path("m1/worktrees/T-6"), {{"local.txt", "only here\n"}}, "local work");
  // Not usable as a path component, and not a configured project.
  coordinator_.CreateTask({.id = "bad/id", .project = "demo"});
  coordinator_.LeaseTask("bad/id", "m1");
  coordinator_.CreateTask({.id = "T-3", .project = "elsewhere"});
  coordinator_.LeaseTask("T-3", "m1");

  Machine m1 = Boot("m1", git_.base());
  for (const char* id : {"T-2", "T-3", "T-5", "T-6", "bad/id"}) {
    ASSERT_TRUE(m1.worker->WaitForLog(std::string("lease ") + id + ": ", seconds(20))) << m1.worker->Log();
  }
  const std::string log = m1.worker->Log();
  for (const char* want : {"lease T-2: handoff dirty file changed: notes.txt\n", "lease T-5: TASK.md changed\n",
                           "lease T-6: TASK.md changed\n",
                           "lease T-3: project \"elsewhere\" is not configured on worker\n",
                           "lease bad/id: worktree: invalid task ID \"bad/id\"\n"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << " not in:\n" << log;
  }
  EXPECT_TRUE(m1.host->Requests("agent.start").empty());
  EXPECT_TRUE(m1.host->Requests("worktree.create").empty());
  EXPECT_FALSE(Exists(m1.root + "/bad")) << "nothing made for an unusable ID";
  auto aside = Glob(m1.root + "/T-6.stale-*");
  ASSERT_TRUE(aside);
  ASSERT_EQ(aside->size(), 1u) << "moved once, not on every pass";
  EXPECT_EQ(ReadTestFile((*aside)[0] + "/local.txt"), "only here\n");
  ASSERT_TRUE(Eventually([&] { return coordinator_.AckedCursor("m1").has_value(); }, seconds(10)));
  EXPECT_TRUE(m1.State().Sessions.empty());
  m1.worker->Signal(SIGTERM);
  EXPECT_EQ(m1.worker->Wait(seconds(10)), 0);
}

TEST_F(TaskStart, HangingAgentHostFailsThatStartOnlyAndTheNextPassRetries) {
  coordinator_.CreateTask({.id = "T-4", .project = "demo"});
  coordinator_.LeaseTask("T-4", "m1");
  auto host = TolvarDouble::Start(dir_.Path("pre.sock"));
  ASSERT_TRUE(host);
  Machine m1 = Boot("m1", git_.base());
  TolvarFault garbage;
  garbage.garbage = true;
  garbage.times = 1;
  m1.host->SetFault("worktree.create", garbage);
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 1; }, seconds(25))) << m1.worker->Log();
  EXPECT_NE(m1.worker->Log().find("lease T-4: "), std::string::npos) << "the first start failed";
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m1.Prompts().size(), 1u) << "the start prompt is sent once";
  m1.worker->Signal(SIGTERM);
  EXPECT_EQ(m1.worker->Wait(seconds(10)), 0);
}

// "A" and "a" fold to one agent name: the second task is not started while
// the first one's agent runs, and says why.
TEST_F(TaskStart, TwoTasksNeverShareAnAgent) {
  coordinator_.CreateTask({.id = "A", .project = "demo"});
  coordinator_.CreateTask({.id = "a", .project = "demo"});
  coordinator_.LeaseTask("A", "m1");
  coordinator_.LeaseTask("a", "m1");
  Machine m1 = Boot("m1", git_.base());
  ASSERT_TRUE(m1.worker->WaitForLog("lease a: agent name \"cx-a\" of task \"a\" is already used by task \"A\"",
                                    seconds(20)))
      << m1.worker->Log();
  ASSERT_TRUE(m1.worker->WaitForLog("lease a: agent name", seconds(10)));
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m1.host->Requests("agent.start").size(), 1u);
  EXPECT_EQ(m1.Prompts().size(), 1u);
  // Tried again on later passes, and told once: the streak reaches the heartbeat.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& hb : coordinator_.Heartbeats()) {
          if (hb.body.value("last_error", "").starts_with("task a: start failed on 3 passes in a row: agent name")) return true;
        }
        return false;
      },
      seconds(20)))
      << m1.worker->Log();
  EXPECT_EQ(m1.worker->CountInLog("lease a: agent name"), 1u) << m1.worker->Log();
  EXPECT_EQ(m1.State().Sessions.count("a"), 0u);
  m1.worker->Signal(SIGTERM);
  EXPECT_EQ(m1.worker->Wait(seconds(10)), 0);
}

}  // namespace
}  // namespace velmora::testing
