// A worker killed with SIGKILL in the middle of a release or a delivery,
// then restarted on the same state file and agent host: the task ends
// released or delivered exactly once, with nothing of the agent's work lost,
// and what a step had finished is not done again. Each point is reached by
// holding one request (at the coordinator or the agent host), the quality
// gate or a slow git (a hook at the remote, a filter while the index is
// locked) until the test kills the worker there, with every process it
// started, as a supervisor stopping the whole service would.
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/continuity/handoff.h"
#include "internal/harness/handoff_report.h"
#include "internal/harness/release.h"
#include "internal/tolvar/methods.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

const std::string kReport =
    "NEXT: Add the farewell line to notes.txt\n"
    "WHY: the greeting is done\n"
    "REMAINING: farewell line\n"
    "DEAD ENDS: NONE\n"
    "OPEN Q: NONE\n"
    "LEARNED: NONE\n";

std::string ClaudeTurn(int64_t input, int64_t cached) {
  return R"({"type":"assistant","message":{"usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"cache_read_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":9}}})" "\n";
}

// Where the worker is held and killed.
struct KillPoint {
  const char* name;
  // Arranges the hold; the worker is killed once `held` says it is there.
  std::function<void(CoordinatorDouble&, TolvarDouble&, const std::string& gate_flag)> hold;
  std::function<bool(CoordinatorDouble&, TolvarDouble&, const std::string& gate_flag)> held;
  // For a delivery: how often the gate runs in all, the run the kill
  // interrupted included; 0 when not checked.
  int gate_runs = 0;
};

void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }

Fault Hang(const std::string& path) {
  Fault f;
  f.method = "POST";
  f.path_prefix = path;
  f.kind = Fault::Kind::kHang;
  return f;
}

// pid and every process below it, found before any is killed (a killed
// parent's children move to another parent).
void KillTree(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  ASSERT_TRUE(proc);
  while (const dirent* e = ::readdir(proc.get())) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) children[ppid].push_back(std::atoi(e->d_name));
  }
  std::vector<pid_t> tree = {pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  for (pid_t p : tree) ::kill(p, SIGSTOP);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

bool Requested(const CoordinatorDouble& c, const std::string& path) {
  for (const auto& r : c.Requests()) {
    if (r.method == "POST" && r.target.starts_with(path)) return true;
  }
  return false;
}

// The remote holds the push after it took the branch (its post-receive hook
// runs while the pushing git waits), the first time.
KillPoint AfterPush(const std::string& remote, int gate_runs) {
  const std::string flag = remote + "/pushed-once";
  return {"AfterPush",
          [remote, flag](CoordinatorDouble&, TolvarDouble&, const std::string&) {
            WriteTestFile(remote + "/hooks/post-receive", "#!/bin/sh\ntest -f " + flag + " && exit 0\ntouch " + flag +
                                                              "\nsleep 30\n");
            ASSERT_EQ(::chmod((remote + "/hooks/post-receive").c_str(), 0755), 0);
          },
          [flag](CoordinatorDouble&, TolvarDouble&, const std::string&) { return Exists(flag); }, gate_runs};
}

// The agent's work includes a file that git filters slowly the first time,
// so the worker's `git add -A` holds the worktree's index lock when it dies.
KillPoint StagingHoldsTheLock(const GitRepo& git, const std::string& wt, int gate_runs) {
  const std::string flag = wt + "/../filtered-once";
  return {"StagingHoldsTheLock",
          [&git, wt, flag](CoordinatorDouble&, TolvarDouble&, const std::string&) {
            git.Git(wt, {"config", "filter.slow.clean", "test -f " + flag + " || { touch " + flag + "; sleep 30; }; cat"});
            WriteTestFile(wt + "/.gitattributes", "*.slow filter=slow\n");
            WriteTestFile(wt + "/data.slow", "slow data\n");
          },
          [flag](CoordinatorDouble&, TolvarDouble&, const std::string&) { return Exists(flag); }, gate_runs};
}

class Crash : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coordinator_.Start());
    auto host = TolvarDouble::Start(dir_.Path("m1.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    m_.id = "m1";
    m_.base = git_.base();
    m_.root = dir_.Path("m1/worktrees");
    m_.host = std::move(*host);
    TolvarPaneScript script;
    script.session_file = dir_.Path("m1/transcript.jsonl");
    m_.host->SetDefaultScript(script);
  }
  void Start() {
    const std::string config = dir_.Path("m1/projects.json");
    WriteTestFile(config, "{\"demo\":{\"repo\":\"" + m_.base + "\",\"worktree_root\":\"" + m_.root +
                              "\",\"remote\":\"origin\",\"quality_gate\":\"echo run >> " + GateFlag() +
                              "; sleep 2; test -s notes.txt\"}}");
    auto env = WorkerEnv(dir_, coordinator_.url(), m_.host->address());
    for (const auto& [k, v] : git_.Env()) env[k] = v;
    env["VELMORA_WORKER_ID"] = env["VELMORA_WORKER_TOLVAR_ID"] = "m1";
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = config;
    env.erase("VELMORA_WORKER_STATE");
    for (const auto& [k, v] : extra_env_) env[k] = v;
    m_.worker = std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, env,
                                        dir_.Path("m1-" + std::to_string(++starts_) + ".log"));
  }
  // One line per gate run.
  std::string GateFlag() { return dir_.Path("gate-ran"); }
  int GateRuns() {
    if (!Exists(GateFlag())) return 0;
    const std::string runs = ReadTestFile(GateFlag());
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::string Wt() { return m_.root + "/T-1"; }
  // Kills the worker where the kill point holds it, then starts it again.
  void KillThere(const KillPoint& p) {
    ASSERT_TRUE(Eventually([&] { return p.held(coordinator_, *m_.host, GateFlag()); }, seconds(30)))
        << m_.worker->Log();
    ASSERT_NO_FATAL_FAILURE(KillTree(m_.worker->pid()));
    ASSERT_TRUE(m_.worker->Wait(seconds(5)).has_value());
    coordinator_.ResetFaults();
    m_.host->ClearFaults();
    Start();
  }
  // T-1 leased and started; its agent committed a file and left another.
  void StartedWithWork() {
    coordinator_.CreateTask({.id = "T-1", .project = "demo"});
    coordinator_.LeaseTask("T-1", "m1");
    Start();
    ASSERT_TRUE(Eventually([&] { return m_.Prompts().size() == 1; }, seconds(40))) << m_.worker->Log();
    git_.Commit(Wt(), {{"greeting.txt", "hello\n"}}, "greet");
    WriteTestFile(Wt() + "/notes.txt", "hello\n");
  }
  // Plays the agent: answers every handoff request that has no report yet.
  void AnswerRequests(size_t* answered) {
    size_t asked = m_.CountPrompts(std::string(harness::kHandoffRequestPrompt));
    if (asked > *answered) {
      WriteTestFile(Wt() + "/.velmora-handoff-report.md", kReport);
      *answered = asked;
    }
  }

  // Kills the worker and starts it again on the same state file.
  void Restart() {
    m_.worker->Signal(SIGKILL);
    ASSERT_TRUE(m_.worker->Wait(seconds(5)).has_value());
    coordinator_.ResetFaults();
    m_.host->ClearFaults();
    Start();
  }
  // Holds every prompt for a while, so that the worker can be killed inside one.
  void HoldPrompts() {
    TolvarFault slow;
    slow.delay = seconds(20);
    m_.host->SetFault(tolvar::kAgentPrompt, slow);
  }
  // Fills the agent's context and waits for the handoff request.
  void Requested() {
    WriteTestFile(dir_.Path("m1/transcript.jsonl"), ClaudeTurn(10'000, 150'000));
    ASSERT_TRUE(Eventually([&] { return m_.CountPrompts(std::string(harness::kHandoffRequestPrompt)) == 1; },
                           seconds(20)))
        << m_.worker->Log();
  }
  // The one release, once the worker is done with the task, and the document it names.
  continuity::Handoff ReleasedOnce() {
    continuity::Handoff h;
    EXPECT_TRUE(Eventually([&] { return m_.State().Sessions.empty() && m_.State().Leases.empty(); }, seconds(30)))
        << m_.worker->Log();
    std::this_thread::sleep_for(seconds(6));
    EXPECT_EQ(coordinator_.Releases().size(), 1u) << "released once";
    if (coordinator_.Releases().empty()) return h;
    const auto release = coordinator_.Releases()[0].body;
    auto doc = coordinator_.GetArtifact(release["handoff_ref"]);
    EXPECT_TRUE(doc);
    if (doc) {
      EXPECT_TRUE(continuity::Decode(*doc, &h)) << *doc;
    }
    EXPECT_EQ(h.Anchor.GitSHA, release["anchor_sha"]);
    EXPECT_EQ(git_.Git(git_.remote(), {"show", h.Anchor.GitSHA + ":notes.txt"}), "hello\n") << "on the remote";
    return h;
  }

  // Plays the agent's delivery, kills the worker at p, restarts it and
  // checks that the task was delivered exactly once.
  void DeliveredOnceAfterAKill(const KillPoint& p) {
    ASSERT_NO_FATAL_FAILURE(StartedWithWork());
    p.hold(coordinator_, *m_.host, GateFlag());
    WriteTestFile(Wt() + "/.velmora/done", "");
    KillThere(p);

    ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(40))) << m_.worker->Log();
    const std::string result = coordinator_.Completions()[0].body["result_sha"];
    EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora/T-1"}), result + "\n");
    EXPECT_EQ(git_.Git(git_.remote(), {"show", result + ":notes.txt"}), "hello\n");
    EXPECT_EQ(git_.Git(git_.remote(), {"log", "--format=%s", "-3", result}),
              "velmora: complete T-1\ngreet\nvelmora: TASK.md\n");
    ASSERT_TRUE(Eventually([&] { return m_.State().Sessions.empty() && m_.State().Leases.empty(); }, seconds(15)));
    EXPECT_FALSE(Exists(Wt() + "/.velmora/done"));
    std::this_thread::sleep_for(seconds(6));
    EXPECT_EQ(coordinator_.Completions().size(), 1u) << "completed once";
    EXPECT_EQ(GateRuns(), p.gate_runs) << "a gate whose result was pushed does not run again";
    size_t evidence = 0;
    for (const auto& u : coordinator_.Uploads()) evidence += u.raw.find("\"result_sha\"") != std::string::npos;
    EXPECT_EQ(evidence, 1u) << "stored once";
    EXPECT_EQ(coordinator_.Completions()[0].body["handoff_ref"], coordinator_.Uploads().back().body["ref"]);
    EXPECT_EQ(m_.Stop(), 0);
  }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
  Machine m_;
  int starts_ = 0;
  std::map<std::string, std::string> extra_env_;
};

using CrashInRelease = Crash;
using CrashInDelivery = Crash;
using DeliveryCrash = Crash;

TEST_P(CrashInRelease, TaskIsReleasedOnceWithTheWork) {
  const KillPoint& p = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartedWithWork());
  p.hold(coordinator_, *m_.host, GateFlag());
  WriteTestFile(dir_.Path("m1/transcript.jsonl"), ClaudeTurn(10'000, 150'000));
  size_t answered = 0;
  ASSERT_TRUE(Eventually([&] { AnswerRequests(&answered); return answered == 1; }, seconds(20))) << m_.worker->Log();
  KillThere(p);

  ASSERT_TRUE(Eventually([&] { AnswerRequests(&answered); return coordinator_.Releases().size() == 1; }, seconds(40)))
      << m_.worker->Log();
  const auto release = coordinator_.Releases()[0].body;
  auto doc = coordinator_.GetArtifact(release["handoff_ref"]);
  ASSERT_TRUE(doc);
  continuity::Handoff h;
  ASSERT_TRUE(continuity::Decode(*doc, &h)) << *doc;
  EXPECT_EQ(h.Anchor.GitSHA, release["anchor_sha"]);
  EXPECT_TRUE(h.Anchor.Dirty.empty());
  EXPECT_EQ(git_.Git(git_.remote(), {"show", h.Anchor.GitSHA + ":notes.txt"}), "hello\n") << "on the remote";
  EXPECT_EQ(git_.Git(git_.remote(), {"show", h.Anchor.GitSHA + ":greeting.txt"}), "hello\n");
  ASSERT_TRUE(Eventually([&] { return m_.State().Sessions.empty() && m_.State().Leases.empty(); }, seconds(15)));
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(coordinator_.Releases().size(), 1u) << "released once";
  EXPECT_EQ(m_.Stop(), 0);
}

TEST_P(CrashInDelivery, TaskIsDeliveredOnceWithTheWork) { DeliveredOnceAfterAKill(GetParam()); }

TEST_F(DeliveryCrash, AfterThePushTheWorkIsFinalisedAgainAndDeliveredOnce) {
  DeliveredOnceAfterAKill(AfterPush(git_.remote(), 2));
}

TEST_F(DeliveryCrash, AStaleIndexLockLeftByTheKillIsRemovedAndTheTaskDeliveredOnce) {
  DeliveredOnceAfterAKill(StagingHoldsTheLock(git_, Wt(), 2));
  EXPECT_TRUE(m_.worker->Log().find("removed stale git index lock") != std::string::npos) << m_.worker->Log();
  const std::string result = coordinator_.Completions()[0].body["result_sha"];
  EXPECT_EQ(git_.Git(git_.remote(), {"show", result + ":data.slow"}), "slow data\n");
}

// The gate fails, and the worker dies while it tells the agent: the agent is
// not told twice, and once it has mended the work the task is delivered once.
TEST_F(DeliveryCrash, AGateFailureToldWhenTheWorkerDiedIsNotToldAgain) {
  ASSERT_NO_FATAL_FAILURE(StartedWithWork());
  WriteTestFile(Wt() + "/notes.txt", "");  // the gate wants it non-empty
  const KillPoint telling{
      "Notice", [](CoordinatorDouble&, TolvarDouble& t, const std::string&) {
        TolvarFault slow;
        slow.delay = seconds(20);
        t.SetFault(std::string(tolvar::kAgentPrompt), slow);
      },
      [](CoordinatorDouble&, TolvarDouble& t, const std::string&) {
        return t.Requests(tolvar::kAgentPrompt).size() == 2;  // the start prompt, then the notice
      }};
  telling.hold(coordinator_, *m_.host, GateFlag());
  WriteTestFile(Wt() + "/.velmora/done", "");
  KillThere(telling);
  EXPECT_TRUE(m_.Prompts().back().starts_with("The quality gate failed, so this task was not delivered."));
  EXPECT_FALSE(Exists(Wt() + "/.velmora/done"));

  ASSERT_TRUE(m_.worker->WaitForLog("a notice to the agent may not have arrived", seconds(20))) << m_.worker->Log();
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m_.Prompts().size(), 2u) << "told once";
  EXPECT_EQ(GateRuns(), 1);

  WriteTestFile(Wt() + "/notes.txt", "hello\n");
  WriteTestFile(Wt() + "/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(40))) << m_.worker->Log();
  ASSERT_TRUE(Eventually([&] { return m_.State().Sessions.empty(); }, seconds(15)));
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(coordinator_.Completions().size(), 1u);
  EXPECT_EQ(m_.Prompts().size(), 2u);
  EXPECT_EQ(m_.Stop(), 0);
}

KillPoint CoordinatorHold(const char* name, std::string path, int gate_runs = 0) {
  return {name, [path](CoordinatorDouble& c, TolvarDouble&, const std::string&) { c.AddFault(Hang(path)); },
          [path](CoordinatorDouble& c, TolvarDouble&, const std::string&) { return c.HangingRequests() > 0 && Requested(c, path); },
          gate_runs};
}

KillPoint HostHold(const char* name, std::string method, int gate_runs = 0) {
  return {name,
          [method](CoordinatorDouble&, TolvarDouble& t, const std::string&) {
            TolvarFault slow;
            slow.delay = seconds(20);
            t.SetFault(method, slow);
          },
          [method](CoordinatorDouble&, TolvarDouble& t, const std::string&) { return !t.Requests(method).empty(); },
          gate_runs};
}

INSTANTIATE_TEST_SUITE_P(
    Points, CrashInRelease,
    ::testing::Values(CoordinatorHold("DocumentUpload", "/v1/artifacts"),
                      CoordinatorHold("CoordinatorRelease", "/v1/federation/workers/m1/handoff"),
                      HostHold("AgentRelease", "pane.release_agent"), HostHold("PaneClose", "pane.close")),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Points, CrashInDelivery,
    ::testing::Values(KillPoint{"QualityGate", [](CoordinatorDouble&, TolvarDouble&, const std::string&) {},
                                [](CoordinatorDouble&, TolvarDouble&, const std::string& flag) { return Exists(flag); },
                                2},
                      CoordinatorHold("EvidenceUpload", "/v1/artifacts", 1),
                      CoordinatorHold("Completion", "/v1/federation/workers/m1/complete", 1),
                      HostHold("PaneClose", "pane.close", 1)),
    [](const auto& info) { return std::string(info.param.name); });


// Killed while telling the agent that its report was set aside: the restarted
// worker does not tell it again, takes the next report and releases once.
TEST_F(Crash, KilledAfterABadReportWasSetAsideReleasesOnce) {
  ASSERT_NO_FATAL_FAILURE(StartedWithWork());
  ASSERT_NO_FATAL_FAILURE(Requested());
  HoldPrompts();
  WriteTestFile(Wt() + "/.velmora-handoff-report.md", "# Handoff\n" + kReport);
  ASSERT_TRUE(Eventually([&] { return m_.host->Requests(tolvar::kAgentPrompt).size() == 3; }, seconds(30)))
      << m_.worker->Log();
  ASSERT_TRUE(Exists(Wt() + "/.velmora-handoff-report.rejected-1"));
  ASSERT_NO_FATAL_FAILURE(Restart());

  std::this_thread::sleep_for(seconds(6));
  WriteTestFile(Wt() + "/.velmora-handoff-report.md", kReport);
  const continuity::Handoff h = ReleasedOnce();
  EXPECT_EQ(h.Action, "Add the farewell line to notes.txt \xE2\x80\x94 the greeting is done");
  EXPECT_EQ(m_.host->Requests(tolvar::kAgentPrompt).size(), 3u) << "start, request, one retelling";
  EXPECT_EQ(m_.Stop(), 0);
}

// No report comes within the handoff wait; the worker is killed once the
// document it made without one is stored, and releases it once on restart.
TEST_F(Crash, KilledAfterTheUnreportedDocumentWasStoredReleasesOnce) {
  extra_env_["VELMORA_HANDOFF_WAIT"] = "2";
  ASSERT_NO_FATAL_FAILURE(StartedWithWork());
  TolvarFault slow;
  slow.delay = seconds(20);
  m_.host->SetFault(tolvar::kPaneReleaseAgent, slow);
  ASSERT_NO_FATAL_FAILURE(Requested());
  ASSERT_TRUE(Eventually([&] { return !m_.host->Requests(tolvar::kPaneReleaseAgent).empty(); }, seconds(30)))
      << m_.worker->Log();
  ASSERT_NO_FATAL_FAILURE(Restart());

  const continuity::Handoff h = ReleasedOnce();
  auto none = harness::parseHandoffAnswer(harness::kNoReportAnswer);
  ASSERT_TRUE(none);
  EXPECT_EQ(h.Action, none->Action);
  EXPECT_EQ(coordinator_.Uploads().size(), 1u) << "the document was stored once";
  EXPECT_EQ(m_.Stop(), 0);
}
}  // namespace
}  // namespace velmora::testing
