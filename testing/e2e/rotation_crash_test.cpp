// A worker killed with SIGKILL in the middle of a release or a delivery,
// then restarted on the same state file and agent host: the task ends
// released or delivered exactly once, with nothing of the agent's work lost.
// Each point is reached by holding one request (at the coordinator or the
// agent host) or the quality gate until the test kills the worker there.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <thread>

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
};

void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }

Fault Hang(const std::string& path) {
  Fault f;
  f.method = "POST";
  f.path_prefix = path;
  f.kind = Fault::Kind::kHang;
  return f;
}

bool Requested(const CoordinatorDouble& c, const std::string& path) {
  for (const auto& r : c.Requests()) {
    if (r.method == "POST" && r.target.starts_with(path)) return true;
  }
  return false;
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
                              "\",\"remote\":\"origin\",\"quality_gate\":\"touch " + GateFlag() +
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
  std::string GateFlag() { return dir_.Path("gate-ran"); }
  std::string Wt() { return m_.root + "/T-1"; }
  // Kills the worker where the kill point holds it, then starts it again.
  void KillThere(const KillPoint& p) {
    ASSERT_TRUE(Eventually([&] { return p.held(coordinator_, *m_.host, GateFlag()); }, seconds(30)))
        << m_.worker->Log();
    m_.worker->Signal(SIGKILL);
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

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
  Machine m_;
  int starts_ = 0;
  std::map<std::string, std::string> extra_env_;
};

using CrashInRelease = Crash;
using CrashInDelivery = Crash;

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

TEST_P(CrashInDelivery, TaskIsDeliveredOnceWithTheWork) {
  const KillPoint& p = GetParam();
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
  EXPECT_EQ(m_.Stop(), 0);
}

KillPoint CoordinatorHold(const char* name, std::string path) {
  return {name, [path](CoordinatorDouble& c, TolvarDouble&, const std::string&) { c.AddFault(Hang(path)); },
          [path](CoordinatorDouble& c, TolvarDouble&, const std::string&) { return c.HangingRequests() > 0 && Requested(c, path); }};
}

KillPoint HostHold(const char* name, std::string method) {
  return {name,
          [method](CoordinatorDouble&, TolvarDouble& t, const std::string&) {
            TolvarFault slow;
            slow.delay = seconds(20);
            t.SetFault(method, slow);
          },
          [method](CoordinatorDouble&, TolvarDouble& t, const std::string&) { return !t.Requests(method).empty(); }};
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
                                [](CoordinatorDouble&, TolvarDouble&, const std::string& flag) { return Exists(flag); }},
                      CoordinatorHold("EvidenceUpload", "/v1/artifacts"),
                      CoordinatorHold("Completion", "/v1/federation/workers/m1/complete"),
                      HostHold("PaneClose", "pane.close")),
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
