// Slow steps of one task never stall the others: the real worker binary with
// twenty agents, agent starts that watch for a trust dialog, a quality gate
// that runs long, a push that hangs until the remote answers and a handoff
// request whose prompt the agent host holds. The heartbeat keeps its rhythm,
// the other tasks are renewed, captured, rotated and delivered meanwhile,
// and a worker killed during all three finishes each of them exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "internal/harness/handoff_report.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/report.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

std::string TaskID(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "T-%02d", i);
  return id;
}

// How long the slow gate runs: 40 s in the suite; VELMORA_E2E_SLOW_GATE_SECONDS
// gives the long figure on demand.
int SlowGateSeconds() {
  const char* v = std::getenv("VELMORA_E2E_SLOW_GATE_SECONDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 40;
}

// Watches the coordinator while the test runs: when each heartbeat and each
// renewal of a task arrived, in seconds since the watch began.
class Watch {
 public:
  explicit Watch(const CoordinatorDouble& c) : c_(c), begun_(SteadyClock::now()) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Watch() {
    stop_ = true;
    thread_.join();
  }
  double Now() const { return std::chrono::duration<double>(SteadyClock::now() - begun_).count(); }
  std::vector<double> HeartbeatGaps() const {
    std::lock_guard lock(mu_);
    std::vector<double> gaps;
    for (size_t i = 1; i < beats_.size(); ++i) gaps.push_back(beats_[i] - beats_[i - 1]);
    return gaps;
  }
  double MaxGap() const {
    double m = 0;
    for (double g : HeartbeatGaps()) m = std::max(m, g);
    return m;
  }
  // When the task's first renewal arrived; -1 when none did.
  double FirstRenewal(const std::string& task) const {
    std::lock_guard lock(mu_);
    auto it = renewed_.find(task);
    return it == renewed_.end() ? -1 : it->second;
  }

 private:
  void Run() {
    size_t beats = 0, renewals = 0;
    while (!stop_) {
      const size_t b = c_.Heartbeats().size();
      const auto r = c_.Renewals();
      {
        std::lock_guard lock(mu_);
        for (; beats < b; ++beats) beats_.push_back(Now());
        for (; renewals < r.size(); ++renewals) renewed_.try_emplace(r[renewals].body.value("task_id", ""), Now());
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  const CoordinatorDouble& c_;
  SteadyClock::time_point begun_;
  mutable std::mutex mu_;
  std::vector<double> beats_;
  std::map<std::string, double> renewed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string GapsText(const std::vector<double>& gaps) {
  std::string out;
  for (double g : gaps) {
    char one[16];
    std::snprintf(one, sizeof one, "%s%.1f", out.empty() ? "" : " ", g);
    out += one;
  }
  return out;
}

class SlowSteps : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }

  Machine Boot(const std::string& harness, const std::map<std::string, std::string>& extra = {}) {
    auto env = extra;
    env["CODEX_HOME"] = dir_.Path("m1/codex");
    return BootCodexMachine(dir_, coordinator_.url(), git_, "m1", git_.base(), harness, env);
  }

  // The remote holds a push of branch until the file `hold` is gone; while
  // it holds one, the file `held` exists.
  void HoldPushesOf(const std::string& branch, const std::string& hold, const std::string& held) {
    const std::string hook = git_.remote() + "/hooks/pre-receive";
    WriteTestFile(hook, "#!/bin/sh\n"
                        "while read old new ref; do\n"
                        "  if [ \"$ref\" = refs/heads/" + branch + " ]; then\n"
                        "    touch '" + held + "'\n"
                        "    while [ -e '" + hold + "' ]; do sleep 0.1; done\n"
                        "  fi\n"
                        "done\n");
    ::chmod(hook.c_str(), 0755);
    WriteTestFile(hold, "");
  }

  size_t Completed(const std::string& task) const {
    size_t n = 0;
    for (const auto& c : coordinator_.Completions()) n += c.body.value("task_id", "") == task;
    return n;
  }
  size_t Released(const std::string& task) const {
    size_t n = 0;
    for (const auto& r : coordinator_.Releases()) n += r.body.value("task_id", "") == task;
    return n;
  }
  size_t Captured(const std::string& task) const {
    size_t n = 0;
    for (const auto& c : coordinator_.Captures()) n += c.body.value("task_id", "") == task;
    return n;
  }
  void Finish(const Machine& m, const std::string& task) {
    const std::string wt = m.root + "/" + task;
    git_.Commit(wt, {{"work-" + task + ".txt", task + "\n"}}, "work of " + task);
    WriteTestFile(wt + "/.velmora/done", "");
  }
  void Report(const Machine& m, const std::string& task) {
    const std::string wt = m.root + "/" + task;
    git_.Commit(wt, {{"work-" + task + ".txt", task + "\n"}}, "work of " + task);
    WriteTestFile(wt + "/notes-" + task + ".txt", "left for the next agent\n");
    WriteTestFile(wt + "/" + std::string(harness::kHandoffReportFile), kReport);
  }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
};

// Claude starts watch each pane for the trust dialog for up to 15 s; twenty
// of them at once run side by side, and no pass waits for one.
TEST_F(SlowSteps, TwentyLeasesAtOnceStartWithoutStallingTheLoop) {
  for (int i = 1; i <= 20; ++i) {
    coordinator_.CreateTask({.id = TaskID(i), .project = "demo"});
    coordinator_.LeaseTask(TaskID(i), "m1");
  }
  Watch watch(coordinator_);
  Machine m1 = Boot("claude", {{"VELMORA_PARALLEL_STEPS", "10"}});
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 20; }, seconds(120))) << m1.worker->Log();
  const double started = watch.Now();
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m1.host->Requests("agent.start").size(), 20u);
  EXPECT_EQ(m1.State().Sessions.size(), 20u);
  std::printf("20 claude starts done at %.1f s; heartbeat gaps (s): %s\n", started,
              GapsText(watch.HeartbeatGaps()).c_str());
  EXPECT_LT(watch.MaxGap(), 8.0) << GapsText(watch.HeartbeatGaps());
  EXPECT_EQ(m1.Stop(), 0);
}

// Twenty sessions: a gate that runs long, a push that hangs until the remote
// answers, and eighteen that are renewed, captured, delivered or rotated on
// time meanwhile; the slow two finish after.
TEST_F(SlowSteps, ASlowGateAndAHangingPushHoldUpNoOtherTask) {
  const int gate = SlowGateSeconds();
  const std::string hold = dir_.Path("hold"), held = dir_.Path("held");
  HoldPushesOf("velmora/T-02", hold, held);
  for (int i = 1; i <= 20; ++i) {
    coordinator_.CreateTask({.id = TaskID(i), .project = "demo",
                             .quality_gate = i == 1 ? "sleep " + std::to_string(gate) : ""});
    // Due for renewal 20 s after the lease (the window is 10 minutes).
    coordinator_.LeaseTask(TaskID(i), "m1", std::nullopt, 620);
  }
  Watch watch(coordinator_);
  const double leased = watch.Now();
  Machine m1 = Boot("codex", {{"VELMORA_PARALLEL_STEPS", "8"}});
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 20; }, seconds(60))) << m1.worker->Log();

  Finish(m1, "T-01");
  Finish(m1, "T-02");
  ASSERT_TRUE(Eventually([&] { return Exists(held); }, seconds(30))) << m1.worker->Log();
  const double slow_begun = watch.Now();
  for (int i = 3; i <= 8; ++i) Finish(m1, TaskID(i));
  for (int i = 9; i <= 14; ++i) Report(m1, TaskID(i));
  ASSERT_TRUE(Eventually(
      [&] {
        size_t n = 0;
        for (int i = 3; i <= 8; ++i) n += Completed(TaskID(i));
        for (int i = 9; i <= 14; ++i) n += Released(TaskID(i));
        return n == 12;
      },
      seconds(45)))
      << m1.worker->Log();
  const double others_done = watch.Now();
  EXPECT_EQ(Completed("T-01"), 0u) << "the gate is still running";
  EXPECT_EQ(Completed("T-02"), 0u) << "the push still hangs";

  // Every lease still held is renewed when due, and its pane captured.
  std::vector<std::string> held_tasks = {"T-01", "T-02"};
  for (int i = 15; i <= 20; ++i) held_tasks.push_back(TaskID(i));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& t : held_tasks) {
          if (watch.FirstRenewal(t) < 0) return false;
        }
        return true;
      },
      seconds(60)))
      << m1.worker->Log();
  // The twelve that ended may have ended before a pass published their pane.
  for (const auto& t : held_tasks) EXPECT_GE(Captured(t), 1u) << t;

  ASSERT_TRUE(RemoveFile(hold));
  ASSERT_TRUE(Eventually([&] { return Completed("T-02") == 1; }, seconds(30))) << m1.worker->Log();
  const double push_done = watch.Now();
  ASSERT_TRUE(Eventually([&] { return Completed("T-01") == 1; }, seconds(gate + 45))) << m1.worker->Log();
  const double gate_done = watch.Now();
  std::this_thread::sleep_for(seconds(6));

  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(Completed(TaskID(i)), 1u) << TaskID(i);
    EXPECT_EQ(git_.Git(git_.remote(), {"show", "velmora/" + TaskID(i) + ":work-" + TaskID(i) + ".txt"}),
              TaskID(i) + "\n");
  }
  for (int i = 9; i <= 14; ++i) EXPECT_EQ(Released(TaskID(i)), 1u) << TaskID(i);
  std::printf("gate %d s; slow steps under way at %.1f s; the other 12 done at %.1f s; push answered and "
              "delivered at %.1f s; gate delivered at %.1f s\n",
              gate, slow_begun, others_done, push_done, gate_done);
  std::printf("renewals due at %.1f s, first renewal of:", leased + 20);
  for (const auto& t : held_tasks) std::printf(" %s %.1f s", t.c_str(), watch.FirstRenewal(t));
  std::printf("\nheartbeat gaps (s): %s\n", GapsText(watch.HeartbeatGaps()).c_str());
  EXPECT_LT(watch.MaxGap(), 10.0) << GapsText(watch.HeartbeatGaps());
  for (const auto& t : held_tasks) EXPECT_LT(watch.FirstRenewal(t), leased + 20 + 15) << t;
  EXPECT_EQ(m1.Stop(), 0);
}

// A Codex rollout whose last model call filled the window to `fraction`.
std::string FullRollout(const std::string& cwd) {
  return R"({"timestamp":"2026-12-20T10:00:00.000Z","type":"session_meta","payload":{"id":"x","cwd":")" + cwd +
         R"(","originator":"codex_cli_rs"}})" "\n"
         R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":170000,)"
         R"("cached_input_tokens":85000,"output_tokens":40},"model_context_window":200000}}})" "\n";
}

// SIGKILL while a gate runs, a push hangs and a handoff request's prompt is
// held by the agent host: after the restart each task is delivered or
// released exactly once, with its work.
TEST_F(SlowSteps, AKillDuringAGateAPushAndAPromptWaitEndsEachTaskOnce) {
  const std::string hold = dir_.Path("hold"), held = dir_.Path("held");
  HoldPushesOf("velmora/T-02", hold, held);
  coordinator_.CreateTask({.id = "T-01", .project = "demo", .quality_gate = "sleep 20"});
  coordinator_.CreateTask({.id = "T-02", .project = "demo"});
  coordinator_.CreateTask({.id = "T-03", .project = "demo"});
  for (const char* t : {"T-01", "T-02", "T-03"}) coordinator_.LeaseTask(t, "m1");
  std::map<std::string, std::string> env = {{"VELMORA_PARALLEL_STEPS", "4"}};
  Machine m1 = Boot("codex", env);
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 3; }, seconds(30))) << m1.worker->Log();

  m1.host->SetFault("agent.prompt", {.delay = seconds(30)});
  Finish(m1, "T-01");
  Finish(m1, "T-02");
  const std::string rollouts = dir_.Path("m1/codex/sessions/2026/12/20");
  WriteTestFile(rollouts + "/rollout-2026-12-20T10-00-00-aaaa.jsonl", FullRollout(m1.root + "/T-03"));
  ASSERT_TRUE(Eventually([&] { return Exists(held); }, seconds(30))) << m1.worker->Log();
  ASSERT_TRUE(Eventually([&] { return m1.State().Sessions["T-03"].HandoffRequested; }, seconds(30)))
      << m1.worker->Log();
  ASSERT_TRUE(Eventually([&] { return m1.host->Requests("agent.prompt").size() == 4; }, seconds(10)));
  std::this_thread::sleep_for(seconds(2));  // the gate is running
  EXPECT_EQ(Completed("T-01") + Completed("T-02") + Released("T-03"), 0u);
  m1.worker->Signal(SIGKILL);
  ASSERT_EQ(m1.worker->Wait(seconds(10)), 128 + SIGKILL);

  m1.host->ClearFaults();
  m1.worker = std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, m1.worker->Env(),
                                      dir_.Path("m1-again.log"));
  // The agent answers the request it was sent before the kill.
  Report(m1, "T-03");
  ASSERT_TRUE(Eventually([&] { return Released("T-03") == 1; }, seconds(30))) << m1.worker->Log();
  ASSERT_TRUE(RemoveFile(hold));
  ASSERT_TRUE(Eventually([&] { return Completed("T-02") == 1; }, seconds(30))) << m1.worker->Log();
  ASSERT_TRUE(Eventually([&] { return Completed("T-01") == 1; }, seconds(60))) << m1.worker->Log();
  std::this_thread::sleep_for(seconds(6));

  EXPECT_EQ(Completed("T-01"), 1u);
  EXPECT_EQ(Completed("T-02"), 1u);
  EXPECT_EQ(Released("T-03"), 1u);
  EXPECT_EQ(m1.CountPrompts(std::string(harness::kHandoffRequestPrompt)), 1u) << "never asked twice";
  for (const char* t : {"T-01", "T-02"}) {
    EXPECT_EQ(git_.Git(git_.remote(), {"show", std::string("velmora/") + t + ":work-" + t + ".txt"}),
              std::string(t) + "\n");
  }
  EXPECT_EQ(m1.Stop(), 0);
}

}  // namespace
}  // namespace velmora::testing
