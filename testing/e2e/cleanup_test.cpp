// What a task leaves behind once it has left a machine, with the real
// worker binary on real git: rotated on one worker, picked up and delivered
// on another; then the remote holds the result and none of the task's
// scratch branches, and neither machine keeps its worktree or task branches,
// unless VELMORA_KEEP_WORKTREES=1 or the worktree holds something the remote
// does not. The test plays the agents.
#include <gtest/gtest.h>

#include <thread>

#include "internal/harness/handoff_report.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/report.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kScratch = "velmora-scratch/cl-t-1";

// A Claude transcript line whose prompt fills 80% of the 200000-token
// window: past the 0.75 at which the worker rotates.
const std::string kFullTurn =
    R"({"type":"assistant","message":{"role":"assistant","usage":{"input_tokens":10000,)"
    R"("cache_read_input_tokens":150000,"cache_creation_input_tokens":0,"output_tokens":50}}})"
    "\n";
const std::string kSmallTurn =
    R"({"type":"assistant","message":{"role":"assistant","usage":{"input_tokens":1000,)"
    R"("cache_read_input_tokens":20000,"cache_creation_input_tokens":0,"output_tokens":50}}})"
    "\n";

// How many lines of the log carry exactly this message after their time
// stamp ("YYYY/MM/DD HH:MM:SS ").
size_t LogLines(const std::string& log, const std::string& message) {
  size_t n = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    n += line.size() > 20 && line.substr(20) == message;
    at = end + 1;
  }
  return n;
}

// The branches of a repository, one per line.
std::string Branches(const GitRepo& git, const std::string& repo) {
  return git.Git(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
}

class CleanUp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }

  // A Claude worker whose agents' transcript is <id>/transcript.jsonl.
  Machine Boot(const std::string& id, const std::string& base, bool keep) {
    Machine m{id, base, dir_.Path(id + "/worktrees"), nullptr, nullptr};
    auto host = TolvarDouble::Start(dir_.Path(id + ".sock"));
    EXPECT_TRUE(host) << host.error().Text();
    m.host = std::move(*host);
    TolvarPaneScript script;
    script.session_file = Transcript(id);
    m.host->SetDefaultScript(script);
    const std::string config = dir_.Path(id + "/projects.json");
    WriteTestFile(config, "{\"demo\":{\"repo\":\"" + base + "\",\"worktree_root\":\"" + m.root +
                              "\",\"remote\":\"origin\"}}");
    auto env = WorkerEnv(dir_, coordinator_.url(), m.host->address());
    for (const auto& [k, v] : git_.Env()) env[k] = v;
    env["VELMORA_WORKER_ID"] = env["VELMORA_WORKER_TOLVAR_ID"] = id;
    env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = config;
    if (keep) env["VELMORA_KEEP_WORKTREES"] = "1";
    env.erase("VELMORA_WORKER_STATE");
    m.worker = std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, env, dir_.Path(id + ".log"));
    return m;
  }
  std::string Transcript(const std::string& id) { return dir_.Path(id + "/transcript.jsonl"); }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
};

// The whole road, by default and with VELMORA_KEEP_WORKTREES=1: by default
// everything of the task goes once it is on the remote; kept, all of it
// stays.
class Finished : public CleanUp, public ::testing::WithParamInterface<bool> {};

TEST_P(Finished, AfterARotationAndADeliveryTheTaskLeavesOnlyItsResult) {
  const bool keep = GetParam();
  coordinator_.CreateTask({.id = "T-1", .project = "demo"});
  coordinator_.LeaseTask("T-1", "m1");
  Machine m1 = Boot("m1", git_.base(), keep);
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 1; }, seconds(40))) << m1.worker->Log();
  const std::string wt1 = m1.root + "/T-1";

  // The first agent commits, leaves work uncommitted, fills its window and
  // reports: the release pushes the scratch branch.
  git_.Commit(wt1, {{"greeting.txt", "hello\n"}}, "greet");
  WriteTestFile(wt1 + "/notes.txt", "hello\n");
  WriteTestFile(Transcript(m1.id), kFullTurn);
  ASSERT_TRUE(Eventually([&] { return m1.CountPrompts(std::string(harness::kHandoffRequestPrompt)) == 1; },
                         seconds(20)))
      << m1.worker->Log();
  WriteTestFile(wt1 + "/.velmora-handoff-report.md", kReport);
  ASSERT_TRUE(Eventually([&] { return coordinator_.Releases().size() == 1; }, seconds(20))) << m1.worker->Log();
  const auto release = coordinator_.Releases()[0].body;
  const std::string anchor = release["anchor_sha"];
  ASSERT_EQ(git_.Git(git_.remote(), {"rev-parse", kScratch}), anchor + "\n");
  const std::string removed1 = "task T-1: worktree " + wt1 + " removed";
  if (!keep) {
    // The line comes last, once the branches are gone too.
    ASSERT_TRUE(m1.worker->WaitForLog(removed1, seconds(10))) << m1.worker->Log();
    EXPECT_EQ(LogLines(m1.worker->Log(), removed1), 1u) << m1.worker->Log();
    EXPECT_FALSE(Exists(wt1));
    EXPECT_EQ(Branches(git_, git_.base()), "main\n") << "the task and scratch branches are on the remote";
  }
  EXPECT_EQ(m1.Stop(), 0);

  // The second worker picks the task up at the anchor and delivers it.
  coordinator_.LeaseTask("T-1", "m2", std::string(release["handoff_ref"]));
  const std::string base2 = git_.Clone(dir_.Path("base2"));
  Machine m2 = Boot("m2", base2, keep);
  ASSERT_TRUE(Eventually([&] { return m2.Prompts().size() == 1; }, seconds(40))) << m2.worker->Log();
  const std::string wt2 = m2.root + "/T-1";
  ASSERT_EQ(git_.Head(wt2), anchor);
  WriteTestFile(Transcript(m2.id), kSmallTurn);
  WriteTestFile(wt2 + "/notes.txt", "hello\ngoodbye\n");
  WriteTestFile(wt2 + "/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(20))) << m2.worker->Log();
  const std::string result = coordinator_.Completions()[0].body["result_sha"];
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora/T-1"}), result + "\n");
  EXPECT_EQ(git_.Git(git_.remote(), {"show", result + ":notes.txt"}), "hello\ngoodbye\n");

  const std::string removed2 = "task T-1: worktree " + wt2 + " removed";
  const std::string dropped = "task T-1: deleted 1 scratch branch(es) from origin";
  if (keep) {
    // Passes enough for any clean-up to have run.
    std::this_thread::sleep_for(seconds(6));
    EXPECT_TRUE(Exists(wt1 + "/notes.txt"));
    EXPECT_TRUE(Exists(wt2 + "/notes.txt"));
    EXPECT_EQ(Branches(git_, git_.base()), "main\n" + std::string(kScratch) + "\nvelmora/T-1\n");
    EXPECT_EQ(Branches(git_, base2), "main\nvelmora/T-1\n");
    EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", kScratch}), anchor + "\n") << "kept for debugging";
    EXPECT_EQ(LogLines(m1.worker->Log(), removed1), 0u);
    EXPECT_EQ(LogLines(m2.worker->Log(), removed2), 0u);
    EXPECT_EQ(LogLines(m2.worker->Log(), dropped), 0u);
  } else {
    ASSERT_TRUE(m2.worker->WaitForLog(removed2, seconds(10))) << m2.worker->Log();
    EXPECT_FALSE(Exists(wt2));
    EXPECT_EQ(git_.Git(base2, {"worktree", "list", "--porcelain"}).find(wt2), std::string::npos);
    EXPECT_EQ(Branches(git_, base2), "main\n");
    EXPECT_EQ(Branches(git_, git_.remote()), "main\nvelmora/T-1\n") << "the scratch branch is gone";
    EXPECT_EQ(LogLines(m2.worker->Log(), dropped), 1u) << m2.worker->Log();
    EXPECT_EQ(LogLines(m2.worker->Log(), removed2), 1u) << m2.worker->Log();
    // Nothing was lost with it: the result holds the scratch commit.
    EXPECT_TRUE(git_.TryGit(git_.remote(), {"merge-base", "--is-ancestor", anchor, result}));
  }
  EXPECT_EQ(m2.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Worktrees, Finished, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Kept" : "ByDefault"; });

// A delivered worktree that still holds a file the remote lacks (an
// ignored build output) stays, with its branch, said once.
TEST_F(CleanUp, AWorktreeWithLeftoversIsKeptAndSaidOnce) {
  coordinator_.CreateTask({.id = "T-1", .project = "demo"});
  coordinator_.LeaseTask("T-1", "m1");
  Machine m1 = Boot("m1", git_.base(), false);
  ASSERT_TRUE(Eventually([&] { return m1.Prompts().size() == 1; }, seconds(40))) << m1.worker->Log();
  const std::string wt = m1.root + "/T-1";
  git_.Commit(wt, {{".gitignore", "*.log\n"}, {"notes.txt", "hello\n"}}, "notes");
  WriteTestFile(wt + "/build.log", "not on the remote\n");
  WriteTestFile(wt + "/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(20))) << m1.worker->Log();
  const std::string result = coordinator_.Completions()[0].body["result_sha"];
  EXPECT_EQ(git_.Git(git_.remote(), {"rev-parse", "velmora/T-1"}), result + "\n");
  const std::string kept = "task T-1: worktree " + wt + " kept: it holds files that are not on the remote";
  ASSERT_TRUE(m1.worker->WaitForLog(kept, std::chrono::seconds(10))) << m1.worker->Log();
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(LogLines(m1.worker->Log(), kept), 1u) << m1.worker->Log();
  EXPECT_EQ(ReadTestFile(wt + "/build.log"), "not on the remote\n");
  EXPECT_EQ(git_.Head(wt), result);
  EXPECT_EQ(Branches(git_, git_.base()), "main\nvelmora/T-1\n");
  EXPECT_EQ(m1.Stop(), 0);
}

}  // namespace
}  // namespace velmora::testing
