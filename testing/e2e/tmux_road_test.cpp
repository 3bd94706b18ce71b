// The whole road of a task with nothing played by the test: the real worker
// binary on two machines, each with the tmux agent host program and the
// scripted agent in its panes, real git and the coordinator double. The
// agent on the first machine (playing Claude) fills its context window and
// is rotated; the one on the second (playing Codex) picks the task up from
// the handoff and finishes it; the worker delivers it to the remote.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

// Each step grows the agent's prompt; after "checking" it takes 0.875 of
// the 200000-token window, past the worker's 0.75, and the first agent
// stops there. The second starts small, after the "greet" commit it finds.
constexpr const char* kScenario = R"({
  "window": 200000, "pause_above": 0.8, "step_delay_ms": 150,
  "steps": [
    {"say": "Planning the notes", "tokens": 30000},
    {"write": "notes.txt", "text": "hello\n", "tokens": 40000},
    {"commit": "greet", "tokens": 30000},
    {"say": "checking the greeting", "tokens": 60000},
    {"append": "notes.txt", "text": "goodbye\n"},
    {"commit": "farewell"},
    {"done": true}
  ]})";

struct TmuxMachine {
  std::string id, harness, base, root, socket, server;
  std::unique_ptr<Child> host, worker;
  int host_runs = 0;
};

class TmuxRoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }
  void TearDown() override {
    for (auto* m : {&m1_, &m2_}) {
      for (auto* c : {&m->worker, &m->host}) {
        if (*c) {
          (*c)->Signal(SIGTERM);
          (void)(*c)->Wait(std::chrono::seconds(10));
        }
      }
      if (!m->server.empty()) {
        (void)RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", m->server, "kill-server"});
        (void)RemoveFile(m->socket + ".state");
      }
    }
  }

  std::map<std::string, std::string> Env(const TmuxMachine& m) {
    auto env = WorkerEnv(dir_, coordinator_.url(), m.socket);
    for (const auto& [k, v] : git_.Env()) env[k] = v;
    env["CODEX_HOME"] = dir_.Path(m.id + "/codex");
    return env;
  }

  void Boot(TmuxMachine& m, const std::string& id, const std::string& harness, const std::string& base,
            const char* scenario = kScenario) {
    m.id = id;
    m.harness = harness;
    m.base = base;
    m.root = dir_.Path(id + "/worktrees");
    m.server = "vr" + std::to_string(::getpid()) + id;
    m.socket = "/tmp/" + m.server + ".sock";
    WriteTestFile(dir_.Path(id + "-scenario.json"), scenario);
    StartHost(m);

    const std::string config = dir_.Path(id + "/projects.json");
    WriteTestFile(config, "{\"demo\":{\"repo\":\"" + m.base + "\",\"worktree_root\":\"" + m.root +
                              "\",\"remote\":\"origin\",\"quality_gate\":\"grep -q goodbye notes.txt\"}}");
    auto env = Env(m);
    env["VELMORA_WORKER_ID"] = env["VELMORA_WORKER_TOLVAR_ID"] = id;
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = config;
    env["VELMORA_WORKER_HARNESS"] = harness;
    env.erase("VELMORA_WORKER_STATE");
    m.worker = std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, env, dir_.Path(id + ".log"));
  }

  // The machine's agent host, killed first (with SIGKILL) when it runs.
  void StartHost(TmuxMachine& m) {
    if (m.host) {
      m.host->Signal(SIGKILL);
      (void)m.host->Wait(seconds(10));
    }
    const std::string log = dir_.Path(m.id + "-host-" + std::to_string(++m.host_runs) + ".log");
    m.host = std::make_unique<Child>(
        std::vector<std::string>{BinDir() + "/tolvar-tmux", "--socket", m.socket, "--tmux-name", m.server, "--agent",
                                 m.harness + "=" + BinDir() + "/velmora-scripted-agent --harness " + m.harness +
                                     " --scenario " + dir_.Path(m.id + "-scenario.json")},
        Env(m), log);
    ASSERT_TRUE(m.host->WaitForLog("listening on", seconds(10))) << m.host->Log();
  }

  // Every capture published for the task.
  std::vector<std::string> CapturesOf(const std::string& task) {
    std::vector<std::string> out;
    for (const auto& c : coordinator_.Captures()) {
      if (c.body.is_object() && c.body.value("task_id", "") == task) out.push_back(c.body.value("text", ""));
    }
    return out;
  }

  std::string Logs() {
    std::string out;
    for (auto* m : {&m1_, &m2_}) {
      if (m->worker) out += "--- " + m->id + " worker\n" + m->worker->Log();
      if (m->host) out += "--- " + m->id + " host\n" + m->host->Log();
    }
    return out;
  }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
  TmuxMachine m1_, m2_;
};

TEST_F(TmuxRoad, StartedRotatedPickedUpAndDeliveredByScriptedAgentsInTmux) {
  coordinator_.CreateTask({.id = "T-1", .project = "demo", .title = "Notes"});
  coordinator_.LeaseTask("T-1", "m1");
  Boot(m1_, "m1", "claude", git_.base());
  ASSERT_TRUE(m1_.worker->WaitForLog("T-1: start prompt delivered", seconds(30))) << Logs();
  ASSERT_TRUE(m1_.worker->WaitForLog("handoff report requested", seconds(30))) << Logs();
  ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == 1; }, seconds(30))) << Logs();
  const auto release = coordinator_.Releases()[0].body;
  const std::string ref = release["handoff_ref"];
  EXPECT_EQ(git_.Git(git_.remote(), {"log", "-1", "--format=%s", release["anchor_sha"]}), "greet\n");
  ASSERT_TRUE(Eventually(
      [&] {
        auto out = RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", m1_.server, "list-sessions"});
        return !out || out->empty();
      },
      seconds(15)))
      << "the rotated agent's pane is closed";

  coordinator_.LeaseTask("T-1", "m2", ref);
  Boot(m2_, "m2", "codex", git_.Clone(dir_.Path("base2")));
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(45))) << Logs();
  const auto done = coordinator_.Completions()[0].body;
  const std::string result = done["result_sha"];
  EXPECT_EQ(done["branch"], "velmora/T-1");
  EXPECT_GT(done["receipt"]["consumed"].get<int64_t>(), 0) << done.dump();
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora/T-1"}), result + "\n");
  EXPECT_EQ(git_.Git(git_.remote(), {"show", result + ":notes.txt"}), "hello\ngoodbye\n");
  const std::string log = git_.Git(git_.remote(), {"log", "--format=%s", result});
  EXPECT_NE(log.find("farewell\n"), std::string::npos) << log;
  EXPECT_NE(log.find("greet\nvelmora: TASK.md\ninitial commit\n"), std::string::npos) << log;
  EXPECT_NE(m2_.worker->Log().find("from handoff " + ref), std::string::npos) << Logs();
}

// Steps slow enough for the test to step in between; an agent started
// again goes on after the last commit it finds.
constexpr const char* kSlowScenario = R"({
  "step_delay_ms": 1200,
  "steps": [
    {"say": "working on {task}"},
    {"write": "notes.txt", "text": "hello\n"},
    {"commit": "greet"},
    {"say": "still working on {task}"},
    {"append": "notes.txt", "text": "goodbye\n"},
    {"commit": "farewell"},
    {"done": true}
  ]})";

// The agent host killed twice while its agent works: started again with its
// state, it takes the pane back and the worker carries on with it; started
// again with its state lost, it ends the agent it cannot vouch for, and the
// worker starts the task again in its worktree, from the agent's last commit.
TEST_F(TmuxRoad, AKilledAgentHostLeavesNoTaskDeadAndNoAgentUnsupervised) {
  const std::string task = "T-7;";  // tmux would take a trailing ";" for a command separator
  coordinator_.CreateTask({.id = task, .project = "demo", .title = "Notes"});
  coordinator_.LeaseTask(task, "m1");
  Boot(m1_, "m1", "codex", git_.base(), kSlowScenario);
  ASSERT_TRUE(m1_.worker->WaitForLog(task + ": start prompt delivered", seconds(30))) << Logs();
  const std::string wt = m1_.root + "/" + task;

  StartHost(m1_);
  ASSERT_TRUE(m1_.host->WaitForLog("took back pane", seconds(5))) << Logs();
  ASSERT_TRUE(Eventually([&] { return git_.Git(wt, {"log", "-1", "--format=%s"}) == "greet\n"; }, seconds(30)))
      << Logs();
  EXPECT_EQ(m1_.worker->Log().find("is gone"), std::string::npos) << "taken back, not lost\n" << Logs();

  StartHost(m1_);  // killed again mid-work, and its state lost
  ASSERT_TRUE(RemoveFile(m1_.socket + ".state"));
  StartHost(m1_);
  ASSERT_TRUE(m1_.host->WaitForLog("ending tmux session", seconds(5))) << Logs();
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(60))) << Logs();
  const auto done = coordinator_.Completions()[0].body;
  const std::string log = git_.Git(git_.remote(), {"log", "--format=%s", done["result_sha"]});
  EXPECT_NE(log.find("farewell\ngreet\nvelmora: TASK.md\ninitial commit\n"), std::string::npos) << log;
  EXPECT_EQ(m1_.worker->CountInLog(task + ": pane p1 is gone (tolvar protocol error: pane not found: p1)"), 1u)
      << Logs();
  EXPECT_EQ(m1_.worker->CountInLog(task + ": agent cx-t-7 started again in pane p2 "), 1u)
      << "no ID handed out twice, though the state that counts them was lost\n" << Logs();
  EXPECT_EQ(m1_.worker->CountInLog(task + ": agent cx-t-7 started "), 2u) << Logs();
}

// The tmux server restarts under a running agent host and numbers its panes
// from %0 again: the task whose agent it took is started again, and neither
// task's screen, input or close ever reaches the other's pane.
TEST_F(TmuxRoad, ARestartedTmuxServerNeverLetsOneTaskDriveAnothersPane) {
  coordinator_.CreateTask({.id = "A;", .project = "demo", .title = "Notes"});
  coordinator_.CreateTask({.id = "B#{pane_id};", .project = "demo", .title = "Notes"});
  coordinator_.LeaseTask("A;", "m1");
  Boot(m1_, "m1", "codex", git_.base(), kSlowScenario);
  ASSERT_TRUE(m1_.worker->WaitForLog("A;: start prompt delivered", seconds(30))) << Logs();
  ASSERT_TRUE(RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", m1_.server, "kill-server"}));
  coordinator_.LeaseTask("B#{pane_id};", "m1");

  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 2; }, seconds(90))) << Logs();
  EXPECT_EQ(m1_.worker->CountInLog("A;: pane p1 is gone"), 1u) << Logs();
  for (const auto& [mine, theirs] : {std::pair{"A;", "B#{pane_id};"}, std::pair{"B#{pane_id};", "A;"}}) {
    SCOPED_TRACE(mine);
    bool seen = false;
    for (const std::string& text : CapturesOf(mine)) {
      seen = seen || text.find(std::string("working on ") + mine) != std::string::npos;
      EXPECT_EQ(text.find(std::string("working on ") + theirs), std::string::npos) << text;
    }
    EXPECT_TRUE(seen) << "its own screen was published";
    const std::string branch = std::string("velmora/") + mine;
    EXPECT_NE(git_.Git(git_.remote(), {"log", "--format=%s", branch}).find("farewell\ngreet\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::testing
