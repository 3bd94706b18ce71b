// Draining a machine, end to end: the real worker binary on two machines,
// real git (a bare remote, a base checkout each), both doubles. The drained
// worker hands every task on and exits 0; the other picks each up with its
// handoff, and every agent's commits and files are there. The test plays the
// agents: it commits, leaves work uncommitted and writes the reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "internal/harness/handoff_report.h"
#include "internal/tolvar/methods.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/report.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kFresh = "Read TASK.md at the worktree root and execute it.";
constexpr const char* kPickup =
    "Read TASK.md at the worktree root and execute it. A validated handoff exists; inspect local Git "
    "history and the recorded checkpoint before continuing.";

class DrainRoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }

  // The environment BootCodexMachine gives machine `id`, for the operator's
  // `velmora-worker drain` beside it.
  std::map<std::string, std::string> Env(const Machine& m) {
    auto env = WorkerEnv(dir_, coordinator_.url(), m.host->address());
    for (const auto& [k, v] : git_.Env()) env[k] = v;
    env["VELMORA_WORKER_ID"] = env["VELMORA_WORKER_TOLVAR_ID"] = m.id;
    env["VELMORA_WORKER_HARNESS"] = "codex";
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = dir_.Path(m.id + "/projects.json");
    env.erase("VELMORA_WORKER_STATE");
    return env;
  }
  Machine Boot(const std::string& id, const std::string& base) {
    return BootCodexMachine(dir_, coordinator_.url(), git_, id, base);
  }
  // How often the pane of the task's worktree on m was sent `text`.
  size_t Sent(const Machine& m, const std::string& task, const std::string& text) {
    auto pane = m.host->Pane(m.host->WorktreePane(m.root + "/" + task));
    return pane ? std::count(pane->prompts.begin(), pane->prompts.end(), text) : 0;
  }
  std::string ReleasedRef(const std::string& task) {
    for (const auto& r : coordinator_.Releases()) {
      if (r.body["task_id"] == task) return r.body["handoff_ref"];
    }
    return "(none)";
  }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
};

TEST_F(DrainRoad, DrainedWorkerExitsAndAnotherPicksUpEveryTaskWithItsWork) {
  for (const char* task : {"T-1", "T-2"}) {
    coordinator_.CreateTask({.id = task, .project = "demo"});
    coordinator_.LeaseTask(task, "m1");
  }
  Machine m1 = Boot("m1", git_.base());
  ASSERT_TRUE(Eventually([&] { return Sent(m1, "T-1", kFresh) + Sent(m1, "T-2", kFresh) == 2; }, seconds(40)))
      << m1.worker->Log();
  // The agents' work: committed, and uncommitted.
  const std::string wt1 = m1.root + "/T-1", wt2 = m1.root + "/T-2";
  git_.Commit(wt1, {{"greeting.txt", "hello\n"}}, "greet");
  WriteTestFile(wt1 + "/notes.txt", "one\n");
  WriteTestFile(wt2 + "/README.md", "changed by agent two\n");
  WriteTestFile(wt2 + "/two.txt", "two\n");

  // The operator drains the machine, and waits.
  auto drained = std::async(std::launch::async, [&] {
    return RunProgram({WorkerBinary(), "drain"}, Env(m1), seconds(120));
  });
  const std::string request(harness::kHandoffRequestPrompt);
  ASSERT_TRUE(Eventually([&] { return Sent(m1, "T-1", request) == 1 && Sent(m1, "T-2", request) == 1; }, seconds(30)))
      << m1.worker->Log();
  m1.worker->Signal(SIGUSR1);  // changes nothing

  // A task leased meanwhile goes straight back.
  coordinator_.CreateTask({.id = "T-3", .project = "demo"});
  coordinator_.LeaseTask("T-3", "m1");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == 1; }, seconds(20))) << m1.worker->Log();
  EXPECT_EQ(coordinator_.Releases()[0].body["task_id"], "T-3");
  EXPECT_EQ(m1.host->Requests(tolvar::kAgentStart).size(), 2u) << "no agent for T-3";
  EXPECT_EQ(Sent(m1, "T-1", request) + Sent(m1, "T-2", request), 2u) << "each agent asked once";

  WriteTestFile(wt1 + "/" + std::string(harness::kHandoffReportFile), kReport);
  WriteTestFile(wt2 + "/" + std::string(harness::kHandoffReportFile), kReport);
  auto exit_status = m1.worker->Wait(seconds(40));
  ASSERT_TRUE(exit_status) << m1.worker->Log();
  EXPECT_EQ(*exit_status, 0);
  EXPECT_EQ(m1.worker->CountInLog("drain requested: every task is handed on, then the worker exits"), 1u);
  EXPECT_EQ(m1.worker->CountInLog("drained: every task handed on; exiting"), 1u) << m1.worker->Log();
  EXPECT_TRUE(m1.State().Sessions.empty());
  EXPECT_TRUE(m1.State().Leases.empty());
  EXPECT_EQ(coordinator_.Releases().size(), 3u);
  const RunResult op = drained.get();
  EXPECT_EQ(op.status, 0) << op.output;
  const std::string who = "velmora-worker " + std::to_string(m1.worker->pid());
  EXPECT_EQ(op.output.rfind(who + ": drain requested; waiting until it has handed every task on and exited\n", 0), 0u)
      << op.output;
  EXPECT_TRUE(op.output.ends_with(who + ": drained and exited\n")) << op.output;

  // Another machine takes every task up where the first one left it.
  Machine m2 = Boot("m2", git_.Clone(dir_.Path("base2")));
  for (const char* task : {"T-1", "T-2"}) coordinator_.LeaseTask(task, "m2", ReleasedRef(task));
  coordinator_.LeaseTask("T-3", "m2");
  ASSERT_TRUE(Eventually([&] { return Sent(m2, "T-1", kPickup) + Sent(m2, "T-2", kPickup) + Sent(m2, "T-3", kFresh) == 3; },
                         seconds(60)))
      << m2.worker->Log();
  const std::string p1 = m2.root + "/T-1", p2 = m2.root + "/T-2";
  EXPECT_EQ(ReadTestFile(p1 + "/greeting.txt"), "hello\n");
  EXPECT_EQ(ReadTestFile(p1 + "/notes.txt"), "one\n");
  EXPECT_EQ(ReadTestFile(p2 + "/README.md"), "changed by agent two\n");
  EXPECT_EQ(ReadTestFile(p2 + "/two.txt"), "two\n");
  EXPECT_EQ(git_.Git(p1, {"log", "--format=%s", "-3"}),
            "velmora: pre-release WIP snapshot (cx-t-1)\ngreet\nvelmora: TASK.md\n");
  EXPECT_EQ(git_.Git(p1, {"branch", "--show-current"}), "velmora/T-1\n");
  EXPECT_TRUE(Exists(m2.root + "/T-3/TASK.md"));
  EXPECT_EQ(m2.Stop(), 0);
}

// SIGTERM while draining stops as usual: what is not released yet stays in
// the state file, the operator hears so, and the next start carries it on.
TEST_F(DrainRoad, StoppedWhileDrainingCarriesOnFromTheStateFile) {
  coordinator_.CreateTask({.id = "T-1", .project = "demo"});
  coordinator_.LeaseTask("T-1", "m1");
  Machine m1 = Boot("m1", git_.base());
  ASSERT_TRUE(Eventually([&] { return Sent(m1, "T-1", kFresh) == 1; }, seconds(40))) << m1.worker->Log();
  auto drained = std::async(std::launch::async, [&] {
    return RunProgram({WorkerBinary(), "drain"}, Env(m1), seconds(60));
  });
  const std::string request(harness::kHandoffRequestPrompt);
  ASSERT_TRUE(Eventually([&] { return Sent(m1, "T-1", request) == 1; }, seconds(30))) << m1.worker->Log();
  const pid_t first = m1.worker->pid();
  EXPECT_EQ(m1.Stop(), 0);
  const RunResult op = drained.get();
  EXPECT_EQ(op.status, 1);
  EXPECT_TRUE(op.output.ends_with("velmora-worker " + std::to_string(first) +
                                  " exited holding 1 session(s) and 1 lease(s); the next start carries them on\n"))
      << op.output;
  ASSERT_EQ(m1.State().Sessions.count("T-1"), 1u);
  EXPECT_TRUE(m1.State().Sessions["T-1"].HandoffRequested);
  EXPECT_TRUE(coordinator_.Releases().empty());

  // Started again, the worker is not draining; the report asked for is still
  // taken when it comes.
  m1.worker = std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, Env(m1), dir_.Path("m1-again.log"));
  ASSERT_TRUE(m1.worker->WaitForLog("registered as m1", seconds(20))) << m1.worker->Log();
  WriteTestFile(m1.root + "/T-1/" + std::string(harness::kHandoffReportFile), kReport);
  ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == 1; }, seconds(20))) << m1.worker->Log();
  std::this_thread::sleep_for(seconds(6));
  EXPECT_TRUE(m1.worker->CountInLog("drain") == 0) << m1.worker->Log();
  EXPECT_EQ(m1.Stop(), 0);
}

}  // namespace
}  // namespace velmora::testing
