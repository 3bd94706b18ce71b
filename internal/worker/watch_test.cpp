// The rotation and completion watch inside real poll passes: real git with a
// bare remote, both doubles, and faults at each step. For every failure it
// checks what is recorded or logged, what survives, and what the next pass
// does once the fault is gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/worker/loop.h"
#include "internal/worker/pass.h"
#include "internal/worker/start.h"
#include "internal/worker/state.h"
#include "internal/worker/worktree_watch.h"
#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/continuity/handoff.h"
#include "internal/harness/handoff_report.h"
#include "internal/harness/release.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/agent.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/doubles_worker_fixture.h"
#include "testing/support/fifo.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"
#include "testing/support/worker_wiring.h"

namespace velmora::daemon {
namespace {

using testing::WriteTestFile;

std::string Turn(int64_t input, int64_t cached) {
  return R"({"message":{"usage":{"input_tokens":)" + std::to_string(input) + R"(,"cache_read_input_tokens":)" +
         std::to_string(cached) + "}}}\n";
}

testing::Fault At(const std::string& method, const std::string& path, int status) {
  testing::Fault f;
  f.method = method;
  f.path_prefix = path;
  f.status = status;
  return f;
}

// A 200 answer that stores nothing: an artifact without a reference.
testing::Fault NoReference() {
  testing::Fault f = At("POST", "/v1/artifacts", 200);
  f.body = "{}";
  return f;
}

struct HourOnClock final : WallClock {
  Time Now() const override { return SystemWallClock().Now().Add(std::chrono::hours(1)); }
} const kHourOn;

testing::TolvarFault Refuse(const std::string& message) {
  testing::TolvarFault f;
  f.refuse = message;
  return f;
}

// A worker "me" with one running session for task T-1: a worktree on
// velmora/T-1 with its TASK.md commit, an agent in the double's pane, a
// Claude transcript, and the task leased to it at the coordinator.
class Watch : public DoublesWorker {
 public:
  // Public: table cases build and drive fixtures of their own.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Wire("claude", ""));
    ASSERT_NO_FATAL_FAILURE(SessionForT1(Turn(100, 1000)));
    w_.services.startTimings = QuickStart();  // for pickups
    pane_ = w_.state.sessions["T-1"].PaneID;
    ASSERT_TRUE(once(ctx_, w_));  // takes in the task and its lease
    ASSERT_EQ(w_.state.leases.count("T-1"), 1u);
  }
  void TestBody() override {}

  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.find(OneLine(line)) != std::string::npos) return true;
    }
    return false;
  }
  void Pass() {
    w_.cache.lastError.clear();
    ASSERT_TRUE(once(ctx_, w_)) << "the pass itself goes on";
  }
  void Reported() {
    WriteTestFile(wt_ + "/notes.txt", "hello\n");
    WriteTestFile(wt_ + "/" + std::string(harness::kHandoffReportFile), kReport);
    w_.state.sessions["T-1"].HandoffRequested = true;
  }
  bool HasSession() { return w_.state.sessions.count("T-1") == 1; }
  // The prompts of the task's pane: its session's, or the first one's.
  std::vector<std::string> Prompts() {
    auto s = w_.state.sessions.find("T-1");
    auto pane = host_->Pane(s == w_.state.sessions.end() ? pane_ : s->second.PaneID);
    return pane ? pane->prompts : std::vector<std::string>{};
  }
  std::string Branch(const std::string& wt) { return git_.Git(wt, {"branch", "--show-current"}); }
  // The one release the coordinator has, after a pass that makes it.
  nlohmann::json Released() {
    EXPECT_EQ(coordinator_.Releases().size(), 1u) << w_.cache.lastError;
    if (coordinator_.Releases().empty()) return {{"anchor_sha", ""}, {"handoff_ref", ""}};
    return coordinator_.Releases()[0].body;
  }
  continuity::Handoff Document(const std::string& ref) {
    continuity::Handoff h;
    auto doc = coordinator_.GetArtifact(ref);
    EXPECT_TRUE(doc) << ref;
    if (doc) {
      EXPECT_TRUE(continuity::Decode(*doc, &h)) << *doc;
    }
    return h;
  }
  // The task leased to this worker again with the handoff ref, and the
  // passes that start it.
  void PickUp(const std::string& ref) {
    Pass();  // TaskReleased ends the old lease
    coordinator_.LeaseTask("T-1", "me", ref);
    for (int i = 0; i < 3 && !HasSession(); ++i) Pass();
    ASSERT_TRUE(HasSession()) << w_.cache.lastError;
  }
  // A commit as a second machine makes it: on top of `on`, pushed under `branch`.
  std::string CommitElsewhere(const std::string& on, const std::string& branch) {
    const std::string other = git_.Clone(dir_.Path("elsewhere"));
    git_.Git(other, {"switch", "-q", "--detach", on});
    const std::string made = git_.Commit(other, {{"elsewhere.txt", "made elsewhere\n"}}, "elsewhere");
    git_.Git(other, {"push", "-q", "origin", "HEAD:refs/heads/" + branch});
    return made;
  }

  std::string pane_;
};

TEST_F(Watch, DeliversAMarkedTaskEvenWithAReportOrARequestOut) {
  Reported();
  WriteTestFile(wt_ + "/.velmora/keep", "the agent's own file");
  WriteTestFile(wt_ + "/.velmora/done", "");
  Pass();
  ASSERT_EQ(coordinator_.Completions().size(), 1u) << w_.cache.lastError;
  auto body = coordinator_.Completions()[0].body;
  EXPECT_EQ(body["expected_version"], version_);
  EXPECT_EQ(git_.Git(git_.remote(), {"show", "velmora/T-1:.velmora-handoff-report.md"}), kReport)
      << "the report is committed with the result";
  EXPECT_TRUE(coordinator_.Releases().empty());
  EXPECT_FALSE(HasSession());
  EXPECT_EQ(w_.state.leases.count("T-1"), 0u);
  EXPECT_FALSE(Exists(wt_ + "/.velmora/done"));
  EXPECT_TRUE(Exists(wt_ + "/.velmora/keep")) << "the directory stays when it holds more";
  EXPECT_TRUE(host_->Pane(pane_)->closed);
  EXPECT_TRUE(Logged("task T-1: delivered " + std::string(body["result_sha"]) + " on velmora/T-1 to origin"));
}

// A lease that is no longer this worker's (no record of it, or its time
// passed with no renewal) pushes nothing over what another machine may be
// doing with the task: the session ends, the work stays in the worktree.
TEST_F(Watch, WorkWhoseLeaseLapsedIsNeitherPushedNorCompleted) {
  struct LaterClock : WallClock {
    Time Now() const override { return Time::NowUTC().Add(std::chrono::hours(2)); }
  };
  static const LaterClock kLater;
  struct Case {
    const char* name;
    std::function<void(Watch&)> lapse;
  };
  const Case kCases[] = {
      {"no lease record", [](Watch& t) { t.w_.state.leases.clear(); }},
      // Two hours on, and the coordinator refuses to renew what lapsed.
      {"its time passed",
       [](Watch& t) {
         t.w_.services.wallClock = &kLater;
         t.coordinator_.AddFault(At("POST", "/v1/federation/workers/me/renew", 409));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    c.lapse(t);
    t.coordinator_.EmitEvent("TaskNoted", "other");  // a busy feed: no reconciliation brings it back
    WriteTestFile(t.wt_ + "/work.txt", "mine\n");
    WriteTestFile(t.wt_ + "/.velmora/done", "");
    const std::string remote_before = t.git_.Git(t.git_.remote(), {"for-each-ref", "refs/heads/velmora/"});
    t.Pass();
    EXPECT_FALSE(t.HasSession());
    EXPECT_TRUE(t.coordinator_.Completions().empty());
    EXPECT_EQ(t.git_.Git(t.git_.remote(), {"for-each-ref", "refs/heads/velmora/"}), remote_before) << "nothing pushed";
    EXPECT_EQ(testing::ReadTestFile(t.wt_ + "/work.txt"), "mine\n") << "the work stays";
    EXPECT_TRUE(t.Logged("task T-1: lease lapsed before the work was pushed; the session ends, its work stays in " +
                         t.wt_));
    t.TearDown();
  }
}

// Work is delivered from the task's own branch only: whatever else the
// agent switched to is neither pushed nor completed, under any name.
TEST_F(Watch, DeliversOnlyFromTheTasksOwnBranch) {
  struct Case {
    const char* name;
    std::vector<std::string> switch_args;
    std::string branch;
  };
  const Case kCases[] = {
      {"another task's branch", {"switch", "-q", "-c", "velmora/T-2"}, "velmora/T-2"},
      {"a scratch branch", {"switch", "-q", "-c", "velmora/scratch/cl-t-1"}, "velmora/scratch/cl-t-1"},
      {"a branch of its own", {"switch", "-q", "-c", "wip"}, "wip"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    t.git_.Git(t.wt_, c.switch_args);
    WriteTestFile(t.wt_ + "/work.txt", "done\n");
    WriteTestFile(t.wt_ + "/.velmora/done", "");
    t.Pass();
    EXPECT_TRUE(t.w_.cache.lastError.starts_with("complete T-1: result branch: " + c.branch +
                                                 ": not the task branch (want \"velmora/T-1\")"))
        << t.w_.cache.lastError;
    EXPECT_TRUE(t.coordinator_.Completions().empty());
    EXPECT_FALSE(t.git_.TryGit(t.git_.remote(), {"rev-parse", "--verify", "-q", "refs/heads/" + c.branch}));
    EXPECT_FALSE(t.git_.TryGit(t.git_.remote(), {"rev-parse", "--verify", "-q", "refs/heads/velmora/T-1"}));
    EXPECT_TRUE(t.HasSession());
    EXPECT_FALSE(Exists(t.wt_ + "/.velmora/done")) << "the agent is to create it again";
    EXPECT_EQ(t.host_->Pane(t.pane_)->prompts.back(),
              "This task was not delivered: its worktree is on branch " + c.branch +
                  ", and the task is delivered from velmora/T-1 only. Bring your work onto velmora/T-1 (git switch "
                  "velmora/T-1, then merge or cherry-pick it), then create .velmora/done again.");
    t.TearDown();
  }
}

// Conflicting work on the task branch and on "other", merged in the worktree.
void MidMerge(Watch& t) {
  t.git_.Git(t.wt_, {"branch", "other"});
  t.git_.Commit(t.wt_, {{"a.txt", "ours\n"}}, "ours");
  t.git_.Git(t.wt_, {"switch", "-q", "other"});
  t.git_.Commit(t.wt_, {{"a.txt", "theirs\n"}}, "theirs");
  t.git_.Git(t.wt_, {"switch", "-q", "velmora/T-1"});
  ASSERT_FALSE(t.git_.TryGit(t.wt_, {"merge", "-q", "other"}));
}

// Work in the middle of a merge is the agent's to finish: it is neither
// delivered nor released as it stands, and the agent hears why, once.
TEST_F(Watch, AnUnfinishedMergeIsNeitherDeliveredNorReleased) {
  ASSERT_NO_FATAL_FAILURE(MidMerge(*this));
  const std::string merged = git_.Head(wt_);
  WriteTestFile(wt_ + "/.velmora/done", "");
  const size_t prompts = host_->Pane(pane_)->prompts.size();
  Pass();
  EXPECT_EQ(w_.cache.lastError, "complete T-1: unfinished git operation: a merge is in progress");
  EXPECT_TRUE(Logged(w_.cache.lastError));
  EXPECT_EQ(git_.Head(wt_), merged) << "no commit of conflict markers";
  EXPECT_FALSE(git_.TryGit(git_.remote(), {"rev-parse", "--verify", "-q", "refs/heads/velmora/T-1"}));
  EXPECT_FALSE(Exists(wt_ + "/.velmora/done"));
  ASSERT_EQ(host_->Pane(pane_)->prompts.size(), prompts + 1);
  EXPECT_EQ(host_->Pane(pane_)->prompts.back(),
            "This task was not delivered: in its worktree a merge is in progress. Finish it or abort it, so that "
            "what is to be delivered is committed on the task branch or left in the worktree, then create "
            ".velmora/done again.");

  // The agent writes a report instead: it waits, told once, until the merge is done.
  Reported();
  Pass();
  EXPECT_EQ(w_.cache.lastError, "release T-1: unfinished git operation: a merge is in progress");
  ASSERT_EQ(host_->Pane(pane_)->prompts.size(), prompts + 2);
  EXPECT_EQ(host_->Pane(pane_)->prompts.back(),
            "Your handoff report was not taken yet: in the worktree a merge is in progress. Finish it or abort it; "
            "the report is taken once the worktree is clear.");
  Pass();
  Pass();
  EXPECT_EQ(w_.cache.lastError, "task T-1: release check failed on 3 passes in a row: release T-1: unfinished git "
                                "operation: a merge is in progress");
  EXPECT_EQ(host_->Pane(pane_)->prompts.size(), prompts + 2) << "told once";
  EXPECT_TRUE(Exists(wt_ + "/.velmora-handoff-report.md")) << "not consumed";
  EXPECT_TRUE(coordinator_.Releases().empty());

  git_.Git(wt_, {"merge", "--abort"});
  Pass();
  ASSERT_EQ(coordinator_.Releases().size(), 1u);
  EXPECT_FALSE(HasSession());
}

// The task's own TASK.md is what is delivered, whatever the agent did to it,
// and the agent's other work goes with it.
TEST_F(Watch, AnEditedTaskFileIsPutBackAndTheWorkDelivered) {
  struct Case {
    const char* name;
    std::function<void(Watch&)> edit;
  };
  const Case kCases[] = {
      {"edited", [](Watch& t) { WriteTestFile(t.wt_ + "/TASK.md", "# my own task\n"); }},
      {"edit committed", [](Watch& t) { t.git_.Commit(t.wt_, {{"TASK.md", "# my own task\n"}}, "mine"); }},
      {"deleted", [](Watch& t) { ASSERT_TRUE(RemoveFile(t.wt_ + "/TASK.md")); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    const std::string original = testing::ReadTestFile(t.wt_ + "/TASK.md");
    c.edit(t);
    WriteTestFile(t.wt_ + "/work.txt", "done\n");
    WriteTestFile(t.wt_ + "/.velmora/done", "");
    t.Pass();
    ASSERT_EQ(t.coordinator_.Completions().size(), 1u) << t.w_.cache.lastError;
    const std::string result = t.coordinator_.Completions()[0].body["result_sha"];
    EXPECT_EQ(t.git_.Git(t.git_.remote(), {"show", result + ":TASK.md"}), original);
    EXPECT_EQ(t.git_.Git(t.git_.remote(), {"show", result + ":work.txt"}), "done\n");
    EXPECT_TRUE(t.Logged("task T-1: TASK.md put back as the task renders it"));
    t.TearDown();
  }
}

TEST_F(Watch, AReleaseCarriesTheTasksOwnTaskFile) {
  const std::string original = testing::ReadTestFile(wt_ + "/TASK.md");
  WriteTestFile(wt_ + "/TASK.md", "# my own task\n");
  Reported();
  Pass();
  ASSERT_EQ(coordinator_.Releases().size(), 1u);
  const std::string anchor = coordinator_.Releases()[0].body["anchor_sha"];
  EXPECT_EQ(git_.Git(git_.remote(), {"show", anchor + ":TASK.md"}), original);
  EXPECT_EQ(git_.Git(git_.remote(), {"show", anchor + ":notes.txt"}), "hello\n");
}

// A failing gate is the agent's to mend: it hears what failed, once, and the
// gate waits for the marker again instead of running on every pass.
TEST_F(Watch, AFailingGateIsToldToTheAgentAndWaitsForTheMarkerAgain) {
  const std::string runs = dir_.Path("gate-runs");
  const std::string gate = "echo ran >> " + runs + "; test -f fixed && exit 0; seq 1 30; echo 'two tests failed'; exit 3";
  w_.settings.projects["demo"].QualityGate = gate;
  WriteTestFile(wt_ + "/work.txt", "done\n");
  WriteTestFile(wt_ + "/.velmora/done", "");
  const size_t prompts = host_->Pane(pane_)->prompts.size();
  Pass();
  EXPECT_TRUE(w_.cache.lastError.starts_with("complete T-1: quality gate " + Quote(gate) + ": 1\n2\n"))
      << w_.cache.lastError;
  EXPECT_TRUE(w_.cache.lastError.ends_with("two tests failed\n: exit status 3")) << w_.cache.lastError;
  EXPECT_FALSE(Exists(wt_ + "/.velmora/done"));
  ASSERT_EQ(host_->Pane(pane_)->prompts.size(), prompts + 1);
  const std::string told = host_->Pane(pane_)->prompts.back();
  EXPECT_EQ(told, "The quality gate failed, so this task was not delivered.\n\nCommand: " + gate +
                      "\nResult: exit status 3\nLast lines of its output:\n" +
                      "12\n13\n14\n15\n16\n17\n18\n19\n20\n21\n22\n23\n24\n25\n26\n27\n28\n29\n30\ntwo tests failed" +
                      "\n\nFix the cause, then create .velmora/done again.");
  EXPECT_TRUE(w_.state.sessions["T-1"].Notice.empty());

  Pass();
  Pass();
  EXPECT_EQ(testing::ReadTestFile(runs), "ran\n") << "no marker, no gate";
  EXPECT_EQ(host_->Pane(pane_)->prompts.size(), prompts + 1) << "told once";
  EXPECT_TRUE(coordinator_.Completions().empty());

  WriteTestFile(wt_ + "/fixed", "");
  WriteTestFile(wt_ + "/.velmora/done", "");
  Pass();
  ASSERT_EQ(coordinator_.Completions().size(), 1u) << w_.cache.lastError;
  EXPECT_FALSE(HasSession());
}

// The whole gate goes at its time limit, its children too, and the agent
// hears that it was killed.
TEST_F(Watch, AGatePastItsTimeLimitIsKilledAndFails) {
  w_.settings.gateTimeout = std::chrono::milliseconds(300);
  const std::string late = dir_.Path("late");
  w_.settings.projects["demo"].QualityGate = "echo started; (sleep 1; touch " + late + ") & sleep 20";
  WriteTestFile(wt_ + "/.velmora/done", "");
  const auto began = std::chrono::steady_clock::now();
  Pass();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_TRUE(w_.cache.lastError.ends_with("started\n: killed after the time limit of 0.3s")) << w_.cache.lastError;
  EXPECT_NE(host_->Pane(pane_)->prompts.back().find("\nResult: killed after the time limit of 0.3s\n"),
            std::string::npos);
  EXPECT_FALSE(Exists(wt_ + "/.velmora/done"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(Exists(late)) << "the gate's background child was killed with it";
}

// A notice that the agent host refused is sent on a later pass; one that a
// killed worker may have sent is never sent again.
TEST_F(Watch, ANoticeIsSentOnceAcrossRefusalsAndRestarts) {
  w_.settings.projects["demo"].QualityGate = "exit 1";
  WriteTestFile(wt_ + "/.velmora/done", "");
  const size_t prompts = host_->Pane(pane_)->prompts.size();
  host_->SetAgentStatus(pane_, "blocked");
  Pass();
  EXPECT_EQ(host_->Pane(pane_)->prompts.size(), prompts);
  EXPECT_EQ(w_.state.sessions["T-1"].NoticeState, tolvar::kNoticePending);
  EXPECT_EQ(DecodeState(testing::ReadTestFile(w_.settings.statePath))->Sessions["T-1"].NoticeState,
            tolvar::kNoticePending);
  EXPECT_FALSE(Exists(wt_ + "/.velmora/done"));

  host_->SetAgentStatus(pane_, "idle");
  Pass();
  ASSERT_EQ(host_->Pane(pane_)->prompts.size(), prompts + 1);
  EXPECT_TRUE(host_->Pane(pane_)->prompts.back().starts_with("The quality gate failed"));
  EXPECT_TRUE(w_.state.sessions["T-1"].NoticeState.empty());

  // As a worker killed while sending leaves it.
  w_.state.sessions["T-1"].Notice = "again?";
  w_.state.sessions["T-1"].NoticeAbout = tolvar::kNoticeDeliver;
  w_.state.sessions["T-1"].NoticeState = tolvar::kNoticeSending;
  Pass();
  Pass();
  EXPECT_EQ(host_->Pane(pane_)->prompts.size(), prompts + 1);
  EXPECT_TRUE(w_.state.sessions["T-1"].NoticeState.empty());
  EXPECT_TRUE(Logged("task T-1: a notice to the agent may not have arrived"));
}

// The lock a git killed with the whole service left in the worktree's git
// directory stops neither a delivery nor a release.
TEST_F(Watch, AStaleIndexLockIsRemovedBeforeADeliveryOrARelease) {
  struct Case {
    const char* name;
    std::function<void(Watch&)> finished;  // what the agent did
    std::function<size_t(Watch&)> taken;   // completions or releases
  };
  const Case kCases[] = {
      {"delivery", [](Watch& t) { WriteTestFile(t.wt_ + "/.velmora/done", ""); },
       [](Watch& t) { return t.coordinator_.Completions().size(); }},
      {"release", [](Watch& t) { t.Reported(); }, [](Watch& t) { return t.coordinator_.Releases().size(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    const std::string lock = t.git_.base() + "/.git/worktrees/T-1/index.lock";
    WriteTestFile(lock, "");
    WriteTestFile(t.wt_ + "/work.txt", "done\n");
    c.finished(t);
    t.Pass();
    EXPECT_EQ(c.taken(t), 1u) << t.w_.cache.lastError;
    EXPECT_FALSE(Exists(lock));
    EXPECT_TRUE(t.Logged("task T-1: removed stale git index lock " + lock));
    t.TearDown();
  }
}

// Each failed attempt is recorded as it happens and is soon replaced by the
// next error; the streak itself is what reaches the heartbeat, once.
TEST_F(Watch, ADeliveryFailingOnThreePassesInARowIsReportedOnce) {
  w_.settings.projects["demo"].Remote = dir_.Path("nowhere.git");
  WriteTestFile(wt_ + "/.velmora/done", "");
  const std::string streak = "task T-1: deliver failed on 3 passes in a row: complete T-1: push result: ";
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    Pass();
    EXPECT_EQ(w_.cache.lastError.starts_with(streak), pass == 3) << w_.cache.lastError;
    EXPECT_TRUE(w_.cache.lastError.find("push result: ") != std::string::npos) << w_.cache.lastError;
  }
  // The journal told it on its first pass, and had nothing new to tell since.
  EXPECT_TRUE(Logged("complete T-1: push result: "));
  std::lock_guard lock(mu_);
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                          [](const std::string& l) { return l.find("push result: ") != std::string::npos; }),
            1);
}

// Each step's failure is recorded and logged, and the next pass retries the
// step that failed, and only that one: after finalisation the gate does not
// run again, nothing is pushed or stored again, and a completion that
// reached the coordinator is not sent again.
TEST_F(Watch, CompletionFailuresAreRecordedAndTheNextPassTriesAgain) {
  struct Case {
    const char* name;
    std::function<void(Watch&)> fault;  // for the failing passes
    std::string want;  // the first pass's error
    size_t completions_before_retry;  // what reached the coordinator while failing
    bool marker_kept = true;  // else the agent, told, creates it again
    int faulty_passes = 1;
    int gate_runs = 1;
    size_t complete_requests = 1;  // all of them, refused ones too
  };
  const std::string kGate = "echo ran >> ../gate-runs";
  const Case kCases[] = {
      {"finalisation",
       [&](Watch& t) { t.w_.settings.projects["demo"].QualityGate = kGate + "; echo nope; exit 3"; },
       "complete T-1: quality gate " + Quote(kGate + "; echo nope; exit 3") + ": nope\n: exit status 3", 0, false, 1,
       2},
      {"evidence upload", [](Watch& t) { t.coordinator_.AddFault(At("POST", "/v1/artifacts", 500)); },
       "upload completion T-1: artifact upload: 500 Internal Server Error: injected failure", 0},
      {"evidence without a reference", [](Watch& t) { t.coordinator_.AddFault(NoReference()); },
       "upload completion T-1: artifact upload: the answer names no reference", 0},
      {"completion refused", [](Watch& t) { t.coordinator_.AddFault(At("POST", "/v1/federation/workers/me/complete", 409)); },
       "complete T-1: federation: 409 Conflict: injected failure", 0, true, 1, 1, 2},
      // An hour on, the lease is due: the same pass renews it, then completes.
      {"version moved by a renewal", [](Watch& t) { t.w_.services.wallClock = &kHourOn; },
       "complete T-1: federation: 409 Conflict: version mismatch: task at 3, expected 2", 0, true, 1, 1, 2},
      // Closing fails in the watch, then again when the completion's event
      // comes in.
      {"pane close", [](Watch& t) { t.host_->SetFault("pane.close", Refuse("pane is busy")); },
       "close completed pane T-1: tolvar protocol error: pane is busy", 1, true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    testing::RecordingRunner recording;
    t.w_.services.runner = &recording;
    t.w_.settings.projects["demo"].QualityGate = kGate;
    WriteTestFile(t.wt_ + "/work.txt", "done\n");
    WriteTestFile(t.wt_ + "/.velmora/done", "");
    c.fault(t);
    t.Pass();
    EXPECT_EQ(t.w_.cache.lastError, c.want);
    EXPECT_TRUE(t.Logged(c.want));
    EXPECT_TRUE(t.HasSession());
    EXPECT_EQ(t.w_.state.leases.count("T-1"), 1u);
    EXPECT_EQ(Exists(t.wt_ + "/.velmora/done"), c.marker_kept);
    EXPECT_EQ(t.coordinator_.Completions().size(), c.completions_before_retry);
    if (c.marker_kept) {
      auto saved = DecodeState(testing::ReadTestFile(t.w_.settings.statePath));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->Sessions["T-1"].ResultSHA, t.git_.Head(t.wt_)) << "the pushed result is saved at once";
    }
    for (int pass = 1; pass < c.faulty_passes; ++pass) t.Pass();

    if (!c.marker_kept) WriteTestFile(t.wt_ + "/.velmora/done", "");
    t.w_.settings.projects["demo"].QualityGate = kGate;
    t.w_.services.wallClock = &SystemWallClock();
    t.coordinator_.ResetFaults();
    t.host_->ClearFaults();
    t.Pass();
    t.Pass();  // a completion that reached the coordinator ends with its event
    EXPECT_FALSE(t.HasSession()) << t.w_.cache.lastError;
    EXPECT_FALSE(Exists(t.wt_ + "/.velmora/done"));
    ASSERT_EQ(t.coordinator_.Completions().size(), 1u) << "sent once";
    EXPECT_EQ(t.coordinator_.Completions()[0].body["result_sha"], t.git_.Head(t.wt_));
    const std::string runs = testing::ReadTestFile(t.dir_.Path("wt/gate-runs"));
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), c.gate_runs);
    const auto args = recording.GitArgs();
    EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("push "); }), 1);
    size_t completes = 0, evidence = 0;
    for (const auto& r : t.coordinator_.Requests()) {
      completes += r.target == "/v1/federation/workers/me/complete";
      evidence += r.target == "/v1/artifacts" && r.status == 201;
    }
    EXPECT_EQ(completes, c.complete_requests);
    EXPECT_EQ(evidence, 1u) << "the evidence is stored once";
    t.TearDown();
  }
}

TEST_F(Watch, ReleasesAReportAndEachFailureIsLoggedWithWhatSurvives) {
  struct Case {
    const char* name;
    std::function<void(Watch&)> fault;
    std::string want_log;
    bool report_left;      // still in the worktree after the failed pass
    bool ref_recorded;     // the session holds a stored document's reference
  };
  const Case kCases[] = {
      {"report blank", [](Watch& t) { WriteTestFile(t.wt_ + "/.velmora-handoff-report.md", " \n\n"); },
       "release T-1: adapter: semantic handoff report is empty", true, false},
      {"scratch push", [](Watch& t) { t.w_.settings.projects["demo"].Remote = t.dir_.Path("nowhere.git"); },
       "release T-1: adapter: push scratch branch: exit status 128", false, false},
      {"document upload", [](Watch& t) { t.coordinator_.AddFault(At("POST", "/v1/artifacts", 503)); },
       "release T-1: adapter: upload handoff: artifact upload: 503 Service Unavailable: injected failure", false, false},
      {"document without a reference", [](Watch& t) { t.coordinator_.AddFault(NoReference()); },
       "release T-1: adapter: upload handoff: artifact upload: the answer names no reference", false, false},
      {"agent release", [](Watch& t) { t.host_->SetFault("pane.release_agent", Refuse("no agent")); },
       "release T-1: adapter: pane.release_agent: tolvar protocol error: no agent", false, true},
      {"coordinator release",
       [](Watch& t) { t.coordinator_.AddFault(At("POST", "/v1/federation/workers/me/handoff", 500)); },
       "publish release T-1: federation: 500 Internal Server Error: injected failure", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    t.Reported();
    c.fault(t);
    t.Pass();
    EXPECT_TRUE(t.Logged(c.want_log));
    EXPECT_EQ(t.w_.cache.lastError, "") << "release failures are not recorded";
    ASSERT_TRUE(t.HasSession());
    EXPECT_EQ(Exists(t.wt_ + "/.velmora-handoff-report.md"), c.report_left);
    EXPECT_FALSE(t.w_.state.sessions["T-1"].HandoffRequested) << "a later pass may ask again";
    EXPECT_EQ(t.w_.state.sessions["T-1"].ReleaseRef.empty(), !c.ref_recorded);
    auto saved = DecodeState(testing::ReadTestFile(t.w_.settings.statePath));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Sessions["T-1"].ReleaseRef, t.w_.state.sessions["T-1"].ReleaseRef);
    EXPECT_TRUE(t.coordinator_.Releases().empty());

    // The next pass: a report left is released, a recorded document is
    // published as it is, and a consumed report is asked for again.
    t.w_.settings.projects["demo"].Remote = "origin";
    t.coordinator_.ResetFaults();
    t.host_->ClearFaults();
    const size_t uploads = t.coordinator_.Uploads().size();
    if (c.report_left) WriteTestFile(t.wt_ + "/.velmora-handoff-report.md", kReport);
    if (!c.report_left && !c.ref_recorded) {
      WriteTestFile(t.w_.state.sessions["T-1"].SessionFile, Turn(10'000, 150'000));
      t.Pass();
      ASSERT_EQ(t.host_->Pane(t.pane_)->prompts.back(), harness::kHandoffRequestPrompt);
      EXPECT_TRUE(t.w_.state.sessions["T-1"].HandoffRequested);
      WriteTestFile(t.wt_ + "/.velmora-handoff-report.md", kReport);
    }
    t.Pass();
    ASSERT_EQ(t.coordinator_.Releases().size(), 1u);
    EXPECT_FALSE(t.HasSession());
    EXPECT_EQ(t.coordinator_.Uploads().size() - uploads, c.ref_recorded ? 0u : 1u);
    auto body = t.coordinator_.Releases()[0].body;
    EXPECT_EQ(git_.Git(t.git_.remote(), {"rev-parse", "velmora-scratch/cl-t-1"}),
              std::string(body["anchor_sha"]) + "\n");
    t.TearDown();
  }
}

// What a repository may put in the report's place: seen there (a link is
// not followed to look), refused without waiting or reading through it,
// logged, and the session kept for a report the agent can still write.
TEST_F(Watch, AReportThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const std::string report = wt_ + "/.velmora-handoff-report.md";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* kind;
  };
  std::unique_ptr<testing::WriterlessFifo> fifo;
  const Case kCases[] = {
      {"FIFO", [&] { fifo = std::make_unique<testing::WriterlessFifo>(report); }, "fifo"},
      {"link to nowhere", [&] { ASSERT_EQ(::symlink(dir_.Path("nowhere").c_str(), report.c_str()), 0); },
       "symbolic link"},
      {"link to a report outside",
       [&] {
         WriteTestFile(dir_.Path("outside.md"), kReport);
         ASSERT_EQ(::symlink(dir_.Path("outside.md").c_str(), report.c_str()), 0);
       },
       "symbolic link"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(RemoveFile(report));
    ASSERT_NO_FATAL_FAILURE(c.plant());
    Pass();
    // Told on its first pass, then each time the fault changes.
    EXPECT_TRUE(Logged("adapter: semantic handoff report unreadable: read " + report + ": not a regular file (" +
                       c.kind + ")"));
    EXPECT_FALSE(fifo && fifo->blocked()) << "waited on the report";
    EXPECT_TRUE(HasSession());
    EXPECT_TRUE(coordinator_.Releases().empty());
    fifo.reset();
  }
}

TEST_F(Watch, AReleasedPaneThatWillNotCloseStillEndsTheSession) {
  Reported();
  host_->SetFault("pane.close", Refuse("pane is busy"));
  Pass();
  EXPECT_TRUE(Logged("close released pane T-1: tolvar protocol error: pane is busy"));
  EXPECT_FALSE(HasSession());
  EXPECT_EQ(coordinator_.Releases().size(), 1u);
  EXPECT_EQ(w_.state.leases.count("T-1"), 1u) << "until TaskReleased arrives";
  Pass();
  EXPECT_EQ(w_.state.leases.count("T-1"), 0u);
}

// With its worktree watched, a pass looks for the done marker and the
// handoff report only once the watch saw a change in the worktree's root or
// its .velmora/, or a minute after the last look: an agent at rest costs no
// lookup, and what it writes there is looked for at once.
TEST_F(Watch, AWatchedWorktreeIsLookedAtOnceItChanged) {
  ASSERT_TRUE(w_.cache.pathWatch);
  struct MovableClock final : WallClock {
    Time now = Time::NowUTC();
    Time Now() const override { return now; }
  } clock;
  w_.services.wallClock = &clock;
  auto unchanged = [&] {
    (void)takeWorktreeEvents(w_);
    return worktreeUnchanged(w_, "T-1");
  };
  watchWorktrees(w_);
  EXPECT_FALSE(unchanged()) << "not looked at since it was watched";
  Pass();
  EXPECT_TRUE(unchanged());
  ASSERT_EQ(::mkdir((wt_ + "/src").c_str(), 0755), 0);
  EXPECT_FALSE(unchanged()) << "an entry made in the root";
  Pass();
  WriteTestFile(wt_ + "/src/main.cc", "int main() {}\n");
  EXPECT_TRUE(unchanged()) << "deeper down, where neither is written";
  clock.now = clock.now.Add(kWorktreeLookLongest);
  EXPECT_FALSE(unchanged()) << "looked at once a minute all the same";
  Pass();
  ASSERT_EQ(::mkdir((wt_ + "/.velmora").c_str(), 0755), 0);
  EXPECT_FALSE(unchanged()) << ".velmora/ made";
  Pass();
  watchWorktrees(w_);
  Pass();
  EXPECT_TRUE(unchanged());
  WriteTestFile(wt_ + "/" + continuity::kDoneMarker, "");
  EXPECT_FALSE(unchanged()) << "the marker written";
}

// Each quarter of the window that a session's context passes going up is
// told once; after a fall (a compacted context) it is told again when it is
// passed again, and an ended session's is forgotten.
TEST_F(Watch, OccupancyIsToldAtEachQuarterOfTheWindowItReaches) {
  host_->SetAgentStatus(pane_, "busy");  // never asked for its report: the window fills up
  struct Step {
    int64_t tokens;    // of 200000
    std::string told;  // "": nothing
  };
  const Step kSteps[] = {
      {40'000, ""},
      {60'000, "task T-1: context window reached 25% (0.300 of 200000 tokens)"},
      {90'000, ""},
      {180'000, "task T-1: context window reached 75% (0.900 of 200000 tokens)"},
      {180'000, ""},
      {20'000, ""},
      {110'000, "task T-1: context window reached 50% (0.550 of 200000 tokens)"},
      {200'000, "task T-1: context window reached 100% (1.000 of 200000 tokens)"},
  };
  auto told = [&] {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      if (l.find("context window reached") != std::string::npos) out.push_back(l.substr(20));
    }
    logs_.clear();
    return out;
  };
  (void)told();
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.tokens);
    WriteTestFile(w_.state.sessions["T-1"].SessionFile, Turn(1'000, step.tokens - 1'000));
    Pass();
    EXPECT_EQ(told(), step.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.told});
  }
  coordinator_.EmitEvent("TaskCompleted", "T-1");
  Pass();
  EXPECT_FALSE(HasSession());
  EXPECT_EQ(w_.cache.occupancyQuarters.count("T-1"), 0u);
}

TEST_F(Watch, RotationCheckAsksOnlyPastTheThresholdAtATurnBoundary) {
  auto prompts = [&] { return host_->Pane(pane_)->prompts.size(); };
  const size_t start = prompts();
  WriteTestFile(w_.state.sessions["T-1"].SessionFile, Turn(10'000, 139'999));  // 149999 of 200000
  Pass();
  EXPECT_EQ(prompts(), start) << "below the threshold";

  host_->SetAgentStatus(pane_, "busy");
  WriteTestFile(w_.state.sessions["T-1"].SessionFile, Turn(10'000, 140'000));  // exactly 0.75
  Pass();
  EXPECT_EQ(prompts(), start) << "busy";

  host_->SetAgentStatus(pane_, "idle");
  host_->SetFault("agent.prompt", Refuse("not ready"));
  Pass();
  EXPECT_FALSE(w_.state.sessions["T-1"].HandoffRequested) << "a refused request is not marked";
  EXPECT_EQ(w_.cache.lastError, "");

  host_->ClearFaults();
  Pass();
  ASSERT_EQ(prompts(), start + 1);
  EXPECT_EQ(host_->Pane(pane_)->prompts.back(), harness::kHandoffRequestPrompt);
  EXPECT_EQ(host_->Pane(pane_)->prompt_params.back()["wait"]["timeout_ms"], 60000);
  EXPECT_TRUE(w_.state.sessions["T-1"].HandoffRequested);
  EXPECT_EQ(w_.state.sessions["T-1"].HandoffReason, "threshold");
  EXPECT_TRUE(DecodeState(testing::ReadTestFile(w_.settings.statePath))->Sessions["T-1"].HandoffRequested) << "saved";
  EXPECT_TRUE(Logged("task T-1: context window 0.750 full (of 200000 tokens); handoff report requested"));
  Pass();
  Pass();
  EXPECT_EQ(prompts(), start + 1) << "asked once while the report is awaited";

  // A transcript that cannot be read stops the check without a trace.
  w_.state.sessions["T-1"].HandoffRequested = false;
  w_.state.sessions["T-1"].SessionFile = dir_.Path("gone.jsonl");
  Pass();
  EXPECT_EQ(prompts(), start + 1);
  EXPECT_EQ(w_.cache.lastError, "");
}

// A request whose exchange broke after the text went out may have reached
// the agent: it stays asked, and is never sent again while the report is
// awaited.
TEST_F(Watch, AHandoffRequestThatMayHaveArrivedIsNotSentAgain) {
  WriteTestFile(w_.state.sessions["T-1"].SessionFile, Turn(10'000, 150'000));
  host_->SetFault("agent.prompt", testing::TolvarFault{.hang_up = true});
  const size_t before = host_->Requests("agent.prompt").size();
  Pass();
  ASSERT_EQ(host_->Requests("agent.prompt").size(), before + 1);
  EXPECT_TRUE(w_.state.sessions["T-1"].HandoffRequested);
  EXPECT_TRUE(Logged("task T-1: handoff request may not have reached the agent (tolvar: prompt delivery is uncertain; "
                     "not retrying: "));
  host_->ClearFaults();
  Pass();
  Pass();
  EXPECT_EQ(host_->Requests("agent.prompt").size(), before + 1);
}

// The worker's projects each have their own repository and remote; a task's
// scratch work goes to its own project's remote, whichever project comes
// first in the table.
TEST_F(Watch, ARotationPushesToItsOwnProjectsRemote) {
  const std::string upstream = dir_.Path("upstream.git");
  git_.Git(dir_.path(), {"init", "-q", "--bare", upstream});
  git_.Git(git_.base(), {"remote", "add", "upstream", upstream});
  git_.Git(git_.base(), {"push", "-q", "upstream", "main"});
  w_.settings.projects["demo"].Remote = "upstream";
  const std::string alpha_remote = dir_.Path("alpha.git");
  git_.Git(dir_.path(), {"init", "-q", "--bare", alpha_remote});
  const std::string alpha = dir_.Path("alpha");
  git_.Git(dir_.path(), {"clone", "-q", alpha_remote, alpha});
  w_.settings.projects["alpha"] = projectConfig{alpha, dir_.Path("alpha-wt"), "origin", ""};

  Reported();
  Pass();
  const std::string anchor = Released()["anchor_sha"];
  EXPECT_EQ(git_.Git(upstream, {"rev-parse", "velmora-scratch/cl-t-1"}), anchor + "\n");
  for (const std::string& other : {git_.remote(), alpha_remote}) {
    EXPECT_EQ(git_.Git(other, {"for-each-ref", "refs/heads/velmora-scratch"}), "") << other;
  }
}

// The remote already has the scratch name on a history this worktree does
// not descend from (another task whose ID folds to the same handoff ID, or
// an earlier attempt): the work goes under the next free name, nothing is
// forced, and the document says where.
TEST_F(Watch, AScratchNameTakenByAnotherHistoryIsNeverForced) {
  const std::string foreign = CommitElsewhere("main", "velmora-scratch/cl-t-1");
  Reported();
  Pass();
  const auto body = Released();
  const std::string anchor = body["anchor_sha"];
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora-scratch/cl-t-1-2"}), anchor + "\n");
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora-scratch/cl-t-1"}), foreign + "\n");
  EXPECT_EQ(Document(body["handoff_ref"]).Anchor.Branch, "velmora-scratch/cl-t-1-2");
  EXPECT_FALSE(HasSession());
}

// A task may be called "scratch": its branch velmora/scratch and the
// scratch branches of every other task stand side by side.
TEST_F(Watch, ATaskCalledScratchLeavesRotationsAlone) {
  git_.Git(git_.base(), {"branch", "velmora/scratch"});
  git_.Git(git_.base(), {"push", "-q", "origin", "velmora/scratch"});
  Reported();
  Pass();
  const std::string anchor = Released()["anchor_sha"];
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora-scratch/cl-t-1"}), anchor + "\n");
}

// Released here with uncommitted work, the worktree stands on the scratch
// branch; leased here again, the next agent must work on the task branch,
// the only one delivered.
TEST_F(Watch, APickupHereStandsOnTheTaskBranchAtTheAnchor) {
  Reported();
  Pass();
  const auto body = Released();
  const std::string anchor = body["anchor_sha"];
  ASSERT_EQ(Branch(wt_), "velmora-scratch/cl-t-1\n");
  ASSERT_NO_FATAL_FAILURE(PickUp(body["handoff_ref"]));
  EXPECT_EQ(Branch(wt_), "velmora/T-1\n");
  EXPECT_EQ(git_.Head(wt_), anchor);
  EXPECT_EQ(testing::ReadTestFile(wt_ + "/notes.txt"), "hello\n");
  EXPECT_EQ(Prompts().back(), kPickupPrompt);
}

// A worktree here that cannot be brought to the anchor without losing
// something is moved aside whole, and the pickup made afresh beside it.
TEST_F(Watch, AWorktreeThatCannotReachTheAnchorIsMovedAside) {
  struct Case {
    const char* name;
    bool dirty_release;  // the release snapshots notes.txt on the scratch branch
    // After the release: what the left-behind worktree gets; returns the
    // handoff ref to pick up from ("" for the release's own).
    std::function<std::string(Watch&, const std::string& anchor)> after;
    const char* kept_file;       // in the set-aside worktree
    bool task_branch_set_aside;  // the left-behind worktree was on velmora/T-1
  };
  const Case kCases[] = {
      {"an agent left running commits on the scratch branch", true,
       [](Watch& t, const std::string&) {
         t.git_.Commit(t.wt_, {{"late.txt", "after the release\n"}}, "late work");
         return std::string();
       },
       "late.txt", false},
      {"an agent left running commits on the task branch", false,
       [](Watch& t, const std::string&) {
         t.git_.Commit(t.wt_, {{"late.txt", "after the release\n"}}, "late work");
         return std::string();
       },
       "late.txt", true},
      {"uncommitted work behind a newer anchor", true,
       [](Watch& t, const std::string& anchor) {
         const std::string newer = t.CommitElsewhere(anchor, "velmora-scratch/cl-t-1");
         continuity::Handoff h;
         h.Meta = {"cl-t-1", "", "threshold", 0};
         h.Anchor = {newer, "velmora-scratch/cl-t-1", {}};
         h.Action = "Write the farewell line \xE2\x80\x94 the greeting is done";
         auto doc = continuity::Encode(h);
         EXPECT_TRUE(doc);
         t.coordinator_.PutArtifact("ref-newer", doc ? *doc : "");
         WriteTestFile(t.wt_ + "/late.txt", "not committed\n");
         return std::string("ref-newer");
       },
       "late.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    if (c.dirty_release) {
      t.Reported();
    } else {
      WriteTestFile(t.wt_ + "/" + std::string(harness::kHandoffReportFile), kReport);
    }
    t.Pass();
    const auto body = t.Released();
    std::string ref = c.after(t, body["anchor_sha"]);
    if (ref.empty()) ref = body["handoff_ref"];
    const std::string anchor = t.Document(ref).Anchor.GitSHA;
    const std::string left = t.git_.Head(t.wt_);

    ASSERT_NO_FATAL_FAILURE(t.PickUp(ref));
    auto stale = Glob(t.wt_ + ".stale-*");
    ASSERT_TRUE(stale);
    ASSERT_EQ(stale->size(), 1u);
    const std::string aside = (*stale)[0];
    EXPECT_TRUE(t.Logged("task T-1: worktree " + t.wt_ + " "));
    EXPECT_TRUE(t.Logged("moved aside to " + aside));
    EXPECT_TRUE(Exists(aside + "/" + c.kept_file)) << "nothing is deleted";
    EXPECT_EQ(t.git_.Head(aside), left) << "still a worktree, where it was left";
    const std::string aside_branch = t.Branch(aside);
    EXPECT_EQ(aside_branch.starts_with("velmora-stale/T-1-"), c.task_branch_set_aside) << aside_branch;
    EXPECT_EQ(t.Branch(t.wt_), "velmora/T-1\n");
    EXPECT_EQ(t.git_.Head(t.wt_), anchor);
    EXPECT_FALSE(Exists(t.wt_ + "/late.txt"));
    EXPECT_EQ(t.Prompts().back(), kPickupPrompt);
    t.TearDown();
  }
}

// An unusable report is given a pass to be finished; then it is set aside
// (where no commit takes it), its fault recorded, and the agent told what
// was wrong and asked again.
TEST_F(Watch, ABadReportIsSetAsideAndTheAgentToldWhatWasWrong) {
  Reported();
  const std::string report = wt_ + "/" + std::string(harness::kHandoffReportFile);
  const std::string bad = "# Handoff\n" + kReport;
  WriteTestFile(report, bad);
  Pass();
  EXPECT_TRUE(Exists(report)) << "perhaps still being written";
  EXPECT_EQ(w_.cache.lastError, "");
  const size_t asked = Prompts().size();

  Pass();
  const std::string aside = wt_ + "/.velmora-handoff-report.rejected-1";
  EXPECT_FALSE(Exists(report));
  EXPECT_EQ(testing::ReadTestFile(aside), bad);
  EXPECT_EQ(w_.cache.lastError,
            "handoff report of T-1 rejected (.velmora-handoff-report.rejected-1): adapter: invalid handoff answer: "
            "unexpected line \"# Handoff\"");
  ASSERT_EQ(Prompts().size(), asked + 1);
  EXPECT_EQ(Prompts().back(), "The answers in .velmora-handoff-report.md could not be used (unexpected line "
                              "\"# Handoff\") and were moved to .velmora-handoff-report.rejected-1.\n\n" +
                                  std::string(harness::kHandoffRequestPrompt));
  auto saved = DecodeState(testing::ReadTestFile(w_.settings.statePath));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Sessions["T-1"].RejectedReports, 1);
  EXPECT_TRUE(saved->Sessions["T-1"].HandoffRequested);
  EXPECT_EQ(git_.Git(wt_, {"status", "--porcelain"}), "?? notes.txt\n");

  WriteTestFile(report, kReport);
  Pass();
  const auto body = Released();
  EXPECT_EQ(Document(body["handoff_ref"]).Action, "Write the farewell line \xE2\x80\x94 the greeting is done");
  EXPECT_EQ(git_.Git(git_.remote(), {"show", "--name-only", "--format=", std::string(body["anchor_sha"])}),
            "notes.txt\n");
  EXPECT_TRUE(Exists(aside)) << "kept";
}

// The third unusable report ends the asking: the task is released with the
// worker's own answers, anchored at the agent's work.
TEST_F(Watch, AfterTheThirdBadReportTheTaskIsReleasedWithoutOne) {
  Reported();
  const std::string report = wt_ + "/" + std::string(harness::kHandoffReportFile);
  const size_t asked = Prompts().size();
  for (int i = 1; i <= 3; ++i) {
    WriteTestFile(report, "NEXT: attempt " + std::to_string(i) + "\n");
    Pass();
    Pass();
    EXPECT_TRUE(Exists(wt_ + "/.velmora-handoff-report.rejected-" + std::to_string(i))) << i;
  }
  EXPECT_EQ(Prompts().size(), asked + 2) << "told twice; the third ends it";
  const auto body = Released();
  const continuity::Handoff h = Document(body["handoff_ref"]);
  auto none = harness::parseHandoffAnswer(harness::kNoReportAnswer);
  ASSERT_TRUE(none);
  EXPECT_EQ(h.Action, none->Action);
  EXPECT_EQ(h.Anchor.Branch, "velmora-scratch/cl-t-1");
  EXPECT_EQ(git_.Git(git_.remote(), {"show", std::string(body["anchor_sha"]) + ":notes.txt"}), "hello\n");
  EXPECT_FALSE(HasSession());
}

struct FixedClock : WallClock {
  Time now = Time::NowUTC();
  Time Now() const override { return now; }
};

// A report asked for that never comes (the agent crashed or hangs) does not
// hold the task: after the handoff wait it is released without one.
TEST_F(Watch, ARequestedReportThatNeverComesEndsInARelease) {
  struct Case {
    const char* name;
    bool asked_by_an_older_worker;  // a state file without the request's time
  };
  for (const Case& c : {Case{"asked here", false}, Case{"asked before the time was kept", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    Watch t;
    t.SetUp();
    FixedClock clock;
    t.w_.services.wallClock = &clock;
    t.w_.settings.handoffWait = std::chrono::minutes(3);
    WriteTestFile(t.wt_ + "/notes.txt", "hello\n");
    if (c.asked_by_an_older_worker) {
      t.w_.state.sessions["T-1"].HandoffRequested = true;
    } else {
      WriteTestFile(t.w_.state.sessions["T-1"].SessionFile, Turn(10'000, 150'000));
    }
    t.Pass();
    ASSERT_TRUE(t.w_.state.sessions["T-1"].HandoffRequested);
    EXPECT_EQ(t.w_.state.sessions["T-1"].HandoffRequestedAt, clock.now) << "the wait starts";

    clock.now = clock.now.Add(std::chrono::minutes(3) - std::chrono::seconds(1));
    t.Pass();
    EXPECT_TRUE(t.coordinator_.Releases().empty());
    clock.now = clock.now.Add(std::chrono::seconds(1));
    t.Pass();
    const auto body = t.Released();
    auto none = harness::parseHandoffAnswer(harness::kNoReportAnswer);
    ASSERT_TRUE(none);
    EXPECT_EQ(t.Document(body["handoff_ref"]).Action, none->Action);
    EXPECT_EQ(t.git_.Git(t.git_.remote(), {"show", std::string(body["anchor_sha"]) + ":notes.txt"}), "hello\n");
    EXPECT_TRUE(t.Logged("task T-1: no handoff report since "));
    t.TearDown();
  }
}

// A release that keeps failing after it consumed the report is seen, and
// the agent is not asked for report after report.
TEST_F(Watch, ReleasesThatFailAfterTheReportWasReadStopTheAsking) {
  w_.settings.projects["demo"].Remote = dir_.Path("nowhere.git");
  for (int i = 0; i < 3; ++i) {
    Reported();
    Pass();
    EXPECT_FALSE(Exists(wt_ + "/" + std::string(harness::kHandoffReportFile)));
  }
  EXPECT_EQ(w_.cache.lastError, "task T-1: release failed on 3 passes in a row: adapter: push scratch branch: exit status 128");
  EXPECT_TRUE(Logged("task T-1: 3 releases failed after the report was read; no more handoff requests"));
  const size_t asked = Prompts().size();
  WriteTestFile(w_.state.sessions["T-1"].SessionFile, Turn(10'000, 150'000));
  Pass();
  Pass();
  EXPECT_EQ(Prompts().size(), asked);
  EXPECT_TRUE(HasSession());
}

// What the agent left in its worktree is taken as git sees it: a link is a
// link, never the file (or device) it points to.
TEST_F(Watch, AReleaseTakesALinkOutOfTheWorktreeAsALink) {
  Reported();
  ASSERT_EQ(::symlink("/dev/zero", (wt_ + "/zero").c_str()), 0);
  Pass();
  const std::string anchor = Released()["anchor_sha"];
  EXPECT_EQ(git_.Git(git_.remote(), {"cat-file", "-p", anchor + ":zero"}), "/dev/zero");
}

// Once the task has left: a delivered task's worktree and branches go, and
// its scratch branches on the remote that the result holds; a worktree with
// anything not on the remote stays, said once.
TEST_F(Watch, AFinishedTasksWorktreeAndScratchBranchesGo) {
  w_.settings.keepWorktrees = false;
  // An earlier rotation's scratch branch, whose work the result holds, and
  // another task's of the same folded name, whose work it does not.
  const std::string mine = git_.Head(wt_);
  git_.Git(wt_, {"push", "-q", "origin", mine + ":refs/heads/velmora-scratch/cl-t-1"});
  const std::string other = git_.Clone(dir_.Path("other"));
  git_.Commit(other, {{"theirs.txt", "another task's\n"}}, "another task");
  git_.Git(other, {"push", "-q", "origin", "HEAD:refs/heads/velmora-scratch/cx-t-1-2"});
  git_.Git(git_.base(), {"fetch", "-q", "origin"});
  WriteTestFile(wt_ + "/work.txt", "done\n");
  WriteTestFile(wt_ + "/.velmora/done", "");
  Pass();
  ASSERT_EQ(coordinator_.Completions().size(), 1u) << w_.cache.lastError;
  EXPECT_FALSE(Exists(wt_)) << "removed";
  EXPECT_EQ(git_.Git(git_.base(), {"branch", "--list", "velmora/T-1"}), "");
  const std::string heads = git_.Git(git_.remote(), {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  EXPECT_NE(heads.find("velmora/T-1"), std::string::npos) << heads;
  EXPECT_EQ(heads.find("velmora-scratch/cl-t-1\n"), std::string::npos) << "held by the result: " << heads;
  EXPECT_NE(heads.find("velmora-scratch/cx-t-1-2"), std::string::npos) << "not the result's: " << heads;
  EXPECT_TRUE(Logged("task T-1: worktree " + wt_ + " removed"));
}

TEST_F(Watch, AWorktreeWithLeftoversIsKept) {
  w_.settings.keepWorktrees = false;
  WriteTestFile(wt_ + "/.gitignore", "*.log\n");
  git_.Git(wt_, {"add", ".gitignore"});
  git_.Git(wt_, {"commit", "-q", "-m", "ignore logs"});
  WriteTestFile(wt_ + "/build.log", "not on the remote\n");
  WriteTestFile(wt_ + "/.velmora/done", "");
  Pass();
  ASSERT_EQ(coordinator_.Completions().size(), 1u) << w_.cache.lastError;
  EXPECT_TRUE(Exists(wt_ + "/build.log"));
  EXPECT_TRUE(Logged("task T-1: worktree " + wt_ + " kept: it holds files that are not on the remote"));
}

}  // namespace
}  // namespace velmora::daemon
