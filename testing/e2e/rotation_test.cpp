// The whole road of a task on real git (a bare remote, a base checkout per
// machine), the real worker binary and both doubles: started on one worker,
// rotated when its context window fills, picked up on another, delivered
// and verified on the remote. The test plays the agents: it writes their
// transcripts, commits, reports and completion markers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "internal/continuity/handoff.h"
#include "internal/harness/handoff_report.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/report.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kPickupPrompt =
    "Read TASK.md at the worktree root and execute it. A validated handoff exists; inspect local Git "
    "history and the recorded checkpoint before continuing.";

// One assistant line of a Claude transcript whose prompt took `input`
// uncached tokens and `cached` tokens from the cache.
std::string ClaudeTurn(int64_t input, int64_t cached, int64_t output = 50) {
  return R"({"type":"assistant","message":{"role":"assistant","usage":{"input_tokens":)" + std::to_string(input) +
         R"(,"cache_read_input_tokens":)" + std::to_string(cached) +
         R"(,"cache_creation_input_tokens":0,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

void Append(const std::string& path, const std::string& text) {
  std::string before = Exists(path) ? ReadTestFile(path) : "";
  WriteTestFile(path, before + text);
}

class Road : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }

  // A worker machine whose agents write their Claude transcript at
  // <id>/transcript.jsonl (the agent host announces it when an agent starts).
  // With harness "codex" the agent host announces nothing and the worker
  // finds each agent's rollout under <id>/codex.
  Machine Boot(const std::string& id, const std::string& base, const std::string& harness = "claude") {
    Machine m{id, base, dir_.Path(id + "/worktrees"), nullptr, nullptr};
    auto host = TolvarDouble::Start(dir_.Path(id + ".sock"));
    EXPECT_TRUE(host) << host.error().Text();
    m.host = std::move(*host);
    if (harness == "claude") {
      TolvarPaneScript script;
      script.session_file = Transcript(id);
      m.host->SetDefaultScript(script);
    }
    Start(m, harness);
    return m;
  }
  void Start(Machine& m, const std::string& harness = "claude") {
    const std::string config = dir_.Path(m.id + "/projects.json");
    WriteTestFile(config, "{\"demo\":{\"repo\":\"" + m.base + "\",\"worktree_root\":\"" + m.root +
                              "\",\"remote\":\"origin\",\"quality_gate\":\"test -s notes.txt\"}}");
    auto env = WorkerEnv(dir_, coordinator_.url(), m.host->address());
    for (const auto& [k, v] : git_.Env()) env[k] = v;
    env["VELMORA_WORKER_ID"] = env["VELMORA_WORKER_TOLVAR_ID"] = m.id;
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = config;
    env["VELMORA_GIT_REMOTE"] = "origin";
    env["VELMORA_WORKER_HARNESS"] = harness;
    env["CODEX_HOME"] = dir_.Path(m.id + "/codex");
    env.erase("VELMORA_WORKER_STATE");
    m.worker = std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, env,
                                       dir_.Path(m.id + ".log"));
  }
  std::string Transcript(const std::string& id) { return dir_.Path(id + "/transcript.jsonl"); }
  std::string PaneOf(const Machine& m, const std::string& task) { return m.host->WorktreePane(m.root + "/" + task); }

  // Fills the agent's context past the threshold (0.8 of 200000) and waits
  // for the handoff request.
  void FillContext(Machine& m, size_t requests_before = 0) {
    Append(Transcript(m.id), ClaudeTurn(10'000, 150'000));
    ASSERT_TRUE(Eventually([&] { return m.CountPrompts(std::string(harness::kHandoffRequestPrompt)) > requests_before; },
                           seconds(20)))
        << m.worker->Log();
  }

  // Task T-1 created, leased to a machine booted on the base checkout, and
  // started there (its start prompt sent, unless the test fails).
  Machine StartedOn(const std::string& id) {
    coordinator_.CreateTask({.id = "T-1", .project = "demo"});
    coordinator_.LeaseTask("T-1", id);
    Machine m = Boot(id, git_.base());
    Eventually([&] { return m.Prompts().size() == 1; }, seconds(40));
    return m;
  }
  // The delivered result of two rotated agents, whose own commits are
  // `first` and `second`, on the remote with the files.
  void ExpectOnRemote(const std::string& result, const std::string& first, const std::string& second,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    EXPECT_EQ(git_.Git(git_.remote(), {"log", "--format=%s", result}),
              "velmora: complete T-1\nvelmora: pre-release WIP snapshot (cl-t-1)\n" + second +
                  "\nvelmora: pre-release WIP snapshot (cl-t-1)\n" + first + "\nvelmora: TASK.md\ninitial commit\n");
    for (const auto& [path, content] : files) {
      EXPECT_EQ(git_.Git(git_.remote(), {"show", result + ":" + path}), content) << path;
    }
  }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
};

TEST_F(Road, RotatedOnOneWorkerPickedUpOnAnotherDelivered) {
  coordinator_.CreateTask({.id = "T-1", .project = "demo", .title = "Notes"});
  coordinator_.LeaseTask("T-1", "m1");
  Machine m1 = Boot("m1", git_.base());
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 1; }, seconds(40))) << m1.worker->Log();
  const std::string wt = m1.root + "/T-1";
  const std::string pane = PaneOf(m1, "T-1");

  // Below the threshold, and past it while the agent is busy: no request.
  Append(Transcript("m1"), ClaudeTurn(1'000, 20'000));
  std::this_thread::sleep_for(seconds(6));
  m1.host->SetAgentStatus(pane, "busy");
  Append(Transcript("m1"), ClaudeTurn(10'000, 140'000));
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m1.Prompts().size(), 1u) << "nothing while below the threshold or busy";
  m1.host->SetAgentStatus(pane, "idle");
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 2; }, seconds(15))) << m1.worker->Log();
  EXPECT_EQ(m1.Prompts()[1], harness::kHandoffRequestPrompt);
  auto asked = m1.host->Pane(pane)->prompt_params.back();
  EXPECT_EQ(asked["wait"]["timeout_ms"], 60000) << asked.dump();
  ASSERT_TRUE(Eventually([&] { return m1.State().Sessions["T-1"].HandoffRequested; }, seconds(5)));
  EXPECT_EQ(m1.State().Sessions["T-1"].HandoffReason, "threshold");
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m1.Prompts().size(), 2u) << "one request while the report is awaited";

  // The agent committed some work, left some uncommitted, and reports.
  git_.Commit(wt, {{"greeting.txt", "hello\n"}}, "greet");
  WriteTestFile(wt + "/notes.txt", "hello\n");
  WriteTestFile(wt + "/.velmora-handoff-report.md", kReport);
  ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == 1; }, seconds(20))) << m1.worker->Log();
  const auto release = coordinator_.Releases()[0].body;
  const std::string ref = release["handoff_ref"], anchor = release["anchor_sha"];
  auto doc = coordinator_.GetArtifact(ref);
  ASSERT_TRUE(doc);
  continuity::Handoff h;
  ASSERT_TRUE(continuity::Decode(*doc, &h)) << *doc;
  EXPECT_EQ(h.Meta.ID, "cl-t-1");
  EXPECT_EQ(h.Meta.Reason, "threshold");
  EXPECT_EQ(h.Anchor.GitSHA, anchor);
  EXPECT_EQ(h.Anchor.Branch, "velmora-scratch/cl-t-1");
  EXPECT_TRUE(h.Anchor.Dirty.empty());
  EXPECT_EQ(h.Action, "Add the farewell line to notes.txt \xE2\x80\x94 the greeting is done and the farewell is the last criterion");
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora-scratch/cl-t-1"}), anchor + "\n") << "pushed";
  EXPECT_FALSE(Exists(wt + "/.velmora-handoff-report.md")) << "consumed";
  ASSERT_TRUE(Eventually([&] { return m1.host->Pane(pane)->closed; }, seconds(5)));
  EXPECT_TRUE(m1.host->Pane(pane)->released);
  ASSERT_TRUE(Eventually([&] { return m1.State().Sessions.empty() && m1.State().Leases.empty(); }, seconds(15)))
      << "the session goes at once, the lease with TaskReleased";
  EXPECT_EQ(m1.Stop(), 0);

  // Another machine, with its own worktree root, picks the task up.
  auto version = coordinator_.LeaseTask("T-1", "m2", ref);
  Machine m2 = Boot("m2", git_.Clone(dir_.Path("base2")));
  ASSERT_TRUE(Eventually([&] { return m2.Prompts().size() == 1; }, seconds(40))) << m2.worker->Log();
  EXPECT_EQ(m2.Prompts()[0], kPickupPrompt);
  const std::string wt2 = m2.root + "/T-1";
  EXPECT_EQ(git_.Head(wt2), anchor);
  EXPECT_EQ(ReadTestFile(wt2 + "/notes.txt"), "hello\n");

  Append(Transcript("m2"), ClaudeTurn(1'200, 30'000, 321));
  Append(wt2 + "/notes.txt", "goodbye\n");
  WriteTestFile(wt2 + "/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(20))) << m2.worker->Log();
  const auto done = coordinator_.Completions()[0].body;
  const std::string result = done["result_sha"];
  EXPECT_EQ(done["branch"], "velmora/T-1");
  EXPECT_EQ(done["remote"], "origin");
  EXPECT_EQ(done["expected_version"], *version);
  EXPECT_EQ(done["receipt"].dump(),
            R"({"cache_read_tokens":30000,"cache_write_tokens":0,"consumed":31200,"harness_id":"m2","input_tokens":1200,"output_tokens":321})");
  auto evidence = coordinator_.GetArtifact(done["handoff_ref"]);
  ASSERT_TRUE(evidence);
  auto ev = nlohmann::json::parse(*evidence);
  EXPECT_EQ(ev["base_sha"], anchor);
  EXPECT_EQ(ev["result_sha"], result);
  EXPECT_EQ(ev["quality_gate"], "test -s notes.txt");
  EXPECT_EQ(ev["worker"], "m2");
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora/T-1"}), result + "\n");
  EXPECT_EQ(git_.Git(git_.remote(), {"log", "--format=%s", "velmora/T-1"}),
            "velmora: complete T-1\nvelmora: pre-release WIP snapshot (cl-t-1)\ngreet\nvelmora: TASK.md\ninitial commit\n");
  EXPECT_EQ(git_.Git(git_.remote(), {"show", "velmora/T-1:notes.txt"}), "hello\ngoodbye\n");
  const std::string pane2 = PaneOf(m2, "T-1");
  ASSERT_TRUE(Eventually([&] { return m2.host->Pane(pane2)->closed; }, seconds(5)));
  EXPECT_FALSE(Exists(wt2 + "/.velmora")) << "marker removed";
  ASSERT_TRUE(Eventually([&] { return m2.State().Sessions.empty() && m2.State().Leases.empty(); }, seconds(10)));
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(coordinator_.Completions().size(), 1u);
  EXPECT_EQ(m2.Stop(), 0);
}

// A Codex rollout as the harness writes it: the session's working directory
// first, then one token_count event per model call.
std::string CodexRollout(const std::string& cwd, const std::vector<int64_t>& prompts) {
  std::string out = R"({"timestamp":"2026-12-20T10:00:00.000Z","type":"session_meta","payload":{"id":"x","cwd":")" +
                    cwd + R"(","originator":"codex_cli_rs"}})" "\n";
  for (int64_t p : prompts) {
    out += R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
           std::to_string(p) + R"(,"cached_input_tokens":)" + std::to_string(p / 2) +
           R"(,"output_tokens":40},"model_context_window":200000}}})" "\n";
  }
  return out;
}

// Two Codex agents on one worker, one per task: each is measured on its own
// rollout, whichever rollout is the machine's newest.
TEST_F(Road, TwoCodexAgentsEachRotateOnTheirOwnNumbers) {
  coordinator_.CreateTask({.id = "T-A", .project = "demo"});
  coordinator_.CreateTask({.id = "T-B", .project = "demo"});
  coordinator_.LeaseTask("T-A", "m1");
  coordinator_.LeaseTask("T-B", "m1");
  Machine m1 = Boot("m1", git_.base(), "codex");
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 2; }, seconds(30))) << m1.worker->Log();
  const std::string sessions = dir_.Path("m1/codex/sessions/2026/12/20");
  const std::string a = sessions + "/rollout-2026-12-20T10-00-00-aaaa.jsonl";
  const std::string b = sessions + "/rollout-2026-12-20T10-00-01-bbbb.jsonl";
  WriteTestFile(a, CodexRollout(m1.root + "/T-A", {20'000, 170'000}));  // 0.85
  WriteTestFile(b, CodexRollout(m1.root + "/T-B", {20'000}));           // newest, 0.1
  const std::string request(harness::kHandoffRequestPrompt);
  auto asked = [&](const std::string& task) {
    const auto p = m1.host->Pane(PaneOf(m1, task));
    return p ? std::count(p->prompts.begin(), p->prompts.end(), request) : 0;
  };
  ASSERT_TRUE(Eventually([&] { return asked("T-A") == 1; }, seconds(20))) << m1.worker->Log();
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(asked("T-B"), 0) << "T-B's own rollout is far from full";

  WriteTestFile(b, CodexRollout(m1.root + "/T-B", {20'000, 180'000}));
  ASSERT_TRUE(Eventually([&] { return asked("T-B") == 1; }, seconds(20))) << m1.worker->Log();
  EXPECT_EQ(asked("T-A"), 1);
  EXPECT_EQ(m1.Stop(), 0);
}

// Three agents on two machines: each commits some work and leaves some
// uncommitted. The second rotation's snapshot must sit on the second agent's
// commits, and the first machine, picking the task up again, must stand at
// the new anchor.
TEST_F(Road, RotatedTwiceAcrossTwoWorkersKeepsEveryAgentsWork) {
  Machine m1 = StartedOn("m1");
  ASSERT_EQ(m1.Prompts().size(), 1u) << m1.worker->Log();
  const std::string wt1 = m1.root + "/T-1";
  git_.Commit(wt1, {{"one.txt", "agent one\n"}}, "agent one");
  WriteTestFile(wt1 + "/notes.txt", "one\n");
  FillContext(m1);
  WriteTestFile(wt1 + "/.velmora-handoff-report.md", kReport);
  ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == 1; }, seconds(20))) << m1.worker->Log();
  const std::string ref1 = coordinator_.Releases()[0].body["handoff_ref"];

  coordinator_.LeaseTask("T-1", "m2", ref1);
  Machine m2 = Boot("m2", git_.Clone(dir_.Path("base2")));
  ASSERT_TRUE(Eventually([&] { return m2.Prompts().size() == 1; }, seconds(40))) << m2.worker->Log();
  const std::string wt2 = m2.root + "/T-1";
  git_.Commit(wt2, {{"two.txt", "agent two\n"}}, "agent two");
  Append(wt2 + "/notes.txt", "two\n");
  FillContext(m2);
  WriteTestFile(wt2 + "/.velmora-handoff-report.md", kReport);
  ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == 2; }, seconds(20))) << m2.worker->Log();
  const auto second = coordinator_.Releases()[1].body;
  const std::string anchor2 = second["anchor_sha"];
  // On the remote: the worktree goes once all of it is there.
  EXPECT_EQ(git_.Git(git_.remote(), {"log", "--format=%s", "-3", anchor2}),
            "velmora: pre-release WIP snapshot (cl-t-1)\nagent two\nvelmora: pre-release WIP snapshot (cl-t-1)\n");

  // Back on the first machine, which released the task at the first anchor.
  WriteTestFile(Transcript("m1"), ClaudeTurn(100, 1'000));  // the new agent's own transcript
  coordinator_.LeaseTask("T-1", "m1", std::string(second["handoff_ref"]));
  ASSERT_TRUE(Eventually([&] { return m1.CountPrompts(kPickupPrompt) == 1; }, seconds(40))) << m1.worker->Log();
  EXPECT_EQ(git_.Head(wt1), anchor2);
  EXPECT_EQ(git_.Git(wt1, {"branch", "--show-current"}), "velmora/T-1\n");
  Append(wt1 + "/notes.txt", "three\n");
  WriteTestFile(wt1 + "/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(20))) << m1.worker->Log();
  const std::string result = coordinator_.Completions()[0].body["result_sha"];
  ExpectOnRemote(result, "agent one", "agent two", {{"notes.txt", "one\ntwo\nthree\n"},
                                                    {"one.txt", "agent one\n"},
                                                    {"two.txt", "agent two\n"}});
  EXPECT_EQ(m1.Stop(), 0);
  EXPECT_EQ(m2.Stop(), 0);
}


// One machine all the way: rotated twice, picked up there each time, and
// delivered there on the task branch with every agent's commits and files.
TEST_F(Road, RotatedTwiceOnOneWorkerDeliveredThereOnTheTaskBranch) {
  Machine m1 = StartedOn("m1");
  ASSERT_EQ(m1.Prompts().size(), 1u) << m1.worker->Log();
  const std::string wt = m1.root + "/T-1";
  for (size_t agent = 1; agent <= 2; ++agent) {
    SCOPED_TRACE("agent " + std::to_string(agent));
    const std::string n = std::to_string(agent);
    git_.Commit(wt, {{"agent" + n + ".txt", "agent " + n + "\n"}}, "agent " + n);
    Append(wt + "/notes.txt", n + "\n");
    FillContext(m1, agent - 1);
    WriteTestFile(wt + "/.velmora-handoff-report.md", kReport);
    ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == agent; }, seconds(20))) << m1.worker->Log();
    const auto release = coordinator_.Releases().back().body;
    ASSERT_TRUE(Eventually([&] { return m1.State().Sessions.empty() && m1.State().Leases.empty(); }, seconds(15)));

    WriteTestFile(Transcript("m1"), ClaudeTurn(100, 1'000));  // the next agent's own transcript
    coordinator_.LeaseTask("T-1", "m1", std::string(release["handoff_ref"]));
    ASSERT_TRUE(Eventually([&] { return m1.CountPrompts(kPickupPrompt) == agent; }, seconds(40))) << m1.worker->Log();
    EXPECT_EQ(git_.Git(wt, {"branch", "--show-current"}), "velmora/T-1\n");
    EXPECT_EQ(git_.Head(wt), std::string(release["anchor_sha"]));
  }
  Append(wt + "/notes.txt", "3\n");
  WriteTestFile(wt + "/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(20))) << m1.worker->Log();
  const auto done = coordinator_.Completions()[0].body;
  const std::string result = done["result_sha"];
  EXPECT_EQ(done["branch"], "velmora/T-1");
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora/T-1"}), result + "\n");
  ExpectOnRemote(result, "agent 1", "agent 2", {{"notes.txt", "1\n2\n3\n"},
                                                {"agent1.txt", "agent 1\n"},
                                                {"agent2.txt", "agent 2\n"}});
  EXPECT_EQ(m1.Stop(), 0);
}
}  // namespace
}  // namespace velmora::testing
