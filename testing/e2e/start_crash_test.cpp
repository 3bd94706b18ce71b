// A worker killed with SIGKILL at random points of task starts, then
// restarted on the same state file, git and agent host: every task must end
// up started in a worktree on its branch whose TASK.md is committed with the
// task's hash, and no start may be wedged. git is slowed down a little so
// that most kills land inside the git steps of a start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class StartCrash : public ::testing::TestWithParam<int> {};

TEST_P(StartCrash, EveryStartEndsWithItsTaskFileCommitted) {
  constexpr int kKills = 20;
  TempDir dir;
  GitRepo git(dir.Path("git"));
  CoordinatorDouble coordinator;
  ASSERT_TRUE(coordinator.Start());
  auto host = TolvarDouble::Start(dir.Path("tolvar.sock"));
  ASSERT_TRUE(host) << host.error().Text();
  const std::string shim = dir.Path("slow-bin");
  WriteTestFile(shim + "/git", "#!/bin/sh\nsleep 0.03\nexec /usr/bin/git \"$@\"\n");
  ASSERT_EQ(::chmod((shim + "/git").c_str(), 0755), 0);

  auto env = WorkerEnv(dir, coordinator.url(), (*host)->address());
  for (const auto& [k, v] : git.Env()) env[k] = v;
  env["PATH"] = shim + ":/usr/local/bin:/usr/bin:/bin";
  env["VELMORA_WORKER_HARNESS"] = "codex";
  env["VELMORA_WORKER_PROJECTS"] = "demo";
  env["VELMORA_REPO"] = git.base();
  std::mt19937 random(GetParam());
  int kills = 0, starts = 0, wedged = 0, without_task_file = 0;
  for (int i = 0; i < kKills; ++i) {
    const std::string id = "k" + std::to_string(i);
    coordinator.CreateTask({.id = id, .project = "demo"});
    coordinator.LeaseTask(id, "worker-1");
    {
      Child doomed({WorkerBinary()}, env, dir.Path("worker.log"));
      ASSERT_TRUE(doomed.WaitForLog("registered as", seconds(10)));
      std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 900)(random)));
      doomed.Signal(SIGKILL);
      ASSERT_TRUE(doomed.Wait(seconds(5)).has_value());
      ++kills;
    }
    Child again({WorkerBinary()}, env, dir.Path("worker.log"));
    const std::string wt = dir.Path("worktrees/" + id);
    bool started = Eventually(
        [&] {
          for (const auto& r : (*host)->Requests("agent.start")) {
            if (r.params.value("name", "") == "cx-" + id) return true;
          }
          return false;
        },
        seconds(20));
    if (!started) {
      ++wedged;
      ADD_FAILURE() << id << " never started:\n" << ReadTestFile(dir.Path("worker.log"));
      break;  // a wedge would fail every later start as well
    }
    ++starts;
    domain::Task t;
    t.ID = id;
    t.Source = "test";
    t.ExternalID = id;
    t.Project = "demo";
    auto committed = git.TryGit(wt, {"show", "HEAD:TASK.md"});
    if (!committed || domain::Hash(*committed) != continuity::TaskFileHash(t) ||
        git.Git(wt, {"branch", "--show-current"}) != "velmora/" + id + "\n" ||
        git.Git(wt, {"status", "--porcelain"}) != "") {
      ++without_task_file;
      ADD_FAILURE() << id << " started without its committed TASK.md";
    }
    again.Signal(SIGTERM);
    (void)again.Wait(seconds(10));
  }
  std::printf("start crash (seed %d): %d kills, %d starts, %d wedged, %d started without TASK.md\n", GetParam(),
              kills, starts, wedged, without_task_file);
  EXPECT_EQ(wedged, 0);
  EXPECT_EQ(without_task_file, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StartCrash, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace velmora::testing
