// The worker's tokens stay its own: the repository's hooks and quality gate
// (code the worker does not control) never see them, and a coordinator that
// echoes them back in its error answers does not get them into the log or
// into the next heartbeat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

// Takes one task from lease to delivery with a real worker process, then searches what came out of
// it: environment dumps on disk, the heartbeats the coordinator double kept, and the worker's log.
// Hooks, gate and the echoing fault are set up before the worker starts, so they cover its first
// steps too. The dumps are read only after the completion has arrived.
TEST(Secrets, NeverReachChildrenLogsOrHeartbeats) {
  TempDir dir;
  GitRepo git(dir.Path("git"));
  CoordinatorDouble coordinator;
  ASSERT_TRUE(coordinator.Start());
  auto host = TolvarDouble::Start(dir.Path("tolvar.sock"));
  ASSERT_TRUE(host) << host.error().Text();

  // Every hook git runs for the worker, and the gate, dump their environment.
  const std::string hooks = dir.Path("hooks");
  for (const char* hook : {"post-checkout", "pre-commit", "pre-push"}) {
    // The shell expands $$ to its process id, so a hook that runs more than once, as pre-commit
    // does, leaves a dump per process instead of overwriting one.
    WriteTestFile(hooks + "/" + hook, "#!/bin/sh\nenv > \"" + dir.Path("env-") + hook + "-$$\"\n");
    // Git skips a hook that is not executable, which would leave no dump to search.
    ASSERT_EQ(::chmod((hooks + "/" + hook).c_str(), 0755), 0);
  }
  // Linked worktrees share the base repository's config, so this one setting also covers the
  // task's worktree.
  git.Git(git.base(), {"config", "core.hooksPath", hooks});
  const std::string config = dir.Path("projects.json");
  WriteTestFile(config, "{\"demo\":{\"repo\":\"" + git.base() + "\",\"worktree_root\":\"" + dir.Path("worktrees") +
                            "\",\"remote\":\"origin\",\"quality_gate\":\"env > " + dir.Path("env-gate") + "\"}}");

  Fault echo;
  echo.method = "GET";
  echo.path_prefix = "/v1/federation/events";
  echo.status = 500;
  echo.body = std::string("bad request from Bearer ") + kWorkerToken + " (admit " + kAdmitToken + ")";
  // The fault is limited to two answers so that later polls can succeed and the task can still
  // run.
  echo.times = 2;
  coordinator.AddFault(echo);
  coordinator.CreateTask({.id = "T-1", .project = "demo"});
  coordinator.LeaseTask("T-1", "worker-1");

  auto env = WorkerEnv(dir, coordinator.url(), (*host)->address());
  for (const auto& [k, v] : git.Env()) env[k] = v;
  env["VELMORA_FEDERATION_ADMIT_TOKEN"] = kAdmitToken;
  env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = config;
  Child worker({WorkerBinary()}, env, dir.Path("worker.log"));
  ASSERT_TRUE(worker.WaitForLog("start prompt delivered", seconds(30))) << worker.Log();
  WriteTestFile(dir.Path("worktrees/T-1/.velmora/done"), "");
  ASSERT_TRUE(Eventually([&] { return coordinator.Completions().size() == 1; }, seconds(20))) << worker.Log();

  // Matching the whole line proves the echoed body was logged with both tokens replaced; a mere
  // absence check would also pass if nothing had been logged.
  EXPECT_NE(worker.Log().find("poll: federation: 500 Internal Server Error: bad request from Bearer [redacted] (admit [redacted])"),
            std::string::npos)
      << worker.Log();
  bool redacted_heartbeat = false;
  for (const auto& hb : coordinator.Heartbeats()) {
    EXPECT_EQ(hb.raw.find(kWorkerToken), std::string::npos) << hb.raw;
    EXPECT_EQ(hb.raw.find(kAdmitToken), std::string::npos) << hb.raw;
    // One redacted heartbeat is enough, but the token checks above apply to each.
    redacted_heartbeat |= hb.raw.find("[redacted]") != std::string::npos;
  }
  EXPECT_TRUE(redacted_heartbeat) << "the echoed error went out as last_error, redacted";

  auto dumps = Glob(dir.Path("env-*"));
  ASSERT_TRUE(dumps);
  EXPECT_GE(dumps->size(), 4u) << "checkout, the TASK.md commit, the gate, the result commit and the push";
  for (const std::string& dump : *dumps) {
    const std::string seen = ReadTestFile(dump);
    EXPECT_EQ(seen.find("VELMORA_WORKER_TOKEN"), std::string::npos) << dump;
    EXPECT_EQ(seen.find("VELMORA_FEDERATION_ADMIT_TOKEN"), std::string::npos) << dump;
    EXPECT_EQ(seen.find(kWorkerToken), std::string::npos) << dump;
    // An empty dump would pass the absence checks; this setting, which stops git asking for
    // credentials on a terminal, must be present.
    EXPECT_NE(seen.find("GIT_TERMINAL_PROMPT=0"), std::string::npos) << dump;
  }
  worker.Signal(SIGTERM);
  EXPECT_EQ(worker.Wait(seconds(10)), 0);
}

}  // namespace
}  // namespace velmora::testing
