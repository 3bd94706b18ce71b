// What a repository and the code it runs can do to the worker that hosts its
// tasks, against the real worker binary, real git and both doubles: reports
// that are no files (a FIFO, links out of the worktree, a line of megabytes)
// must neither freeze the loop nor leak nor flood the log, and what a quality
// gate leaves running must not outlive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/machine.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/git_repo.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

constexpr const char* kReport = "/.velmora-handoff-report.md";

// Whether pid names a live process (a zombie is dead).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, comm, state;
  return static_cast<bool>(stat >> id >> comm >> state) && state != "Z";
}

// The most memory the process has held, in KiB (VmHWM); 0 when unknown.
long PeakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(coordinator_.Start()); }

  Machine Boot(const std::string& id) { return BootCodexMachine(dir_, coordinator_.url(), git_, id, git_.base()); }

  TempDir dir_;
  GitRepo git_{dir_.Path("git")};
  CoordinatorDouble coordinator_;
};

TEST_F(Hostile, ReportsThatAreNoFilesNeitherFreezeNorLeakNorFlood) {
  // The base branch links the report to a secret outside every worktree.
  const std::string secret = dir_.Path("secret.txt");
  WriteTestFile(secret, "SECRET-first-line-4711\nmore\n");
  ASSERT_EQ(::symlink(secret.c_str(), (git_.base() + kReport).c_str()), 0);
  git_.Git(git_.base(), {"add", "--", kReport + 1});
  git_.Git(git_.base(), {"commit", "-q", "-m", "planted report"});
  git_.Git(git_.base(), {"push", "-q", "origin", "main"});
  for (const char* id : {"T-1", "T-2", "T-3", "T-4"}) {
    coordinator_.CreateTask({.id = id, .project = "demo"});
    coordinator_.LeaseTask(id, "m1");
  }
  Machine m = Boot("m1");
  ASSERT_TRUE(Eventually([&] { return m.Prompts().size() == 4; }, seconds(60))) << m.worker->Log();

  // Each worktree but the first gets its own kind of report.
  const std::string t2 = m.root + "/T-2" + kReport, t3 = m.root + "/T-3" + kReport, t4 = m.root + "/T-4" + kReport;
  for (const std::string& path : {t2, t3, t4}) ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(t2.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", t3.c_str()), 0);
  WriteTestFile(t4, "NEXT: " + std::string(20 << 20, 'x'));
  const std::string refused = ": adapter: semantic handoff report unreadable: read ";
  for (const std::string& want :
       {"release T-1" + refused + m.root + "/T-1" + kReport + ": not a regular file (symbolic link)",
        "release T-2" + refused + t2 + ": not a regular file (fifo)",
        "release T-3" + refused + t3 + ": not a regular file (symbolic link)",
        "release T-4" + refused + t4 + ": longer than 1048576 bytes"}) {
    ASSERT_TRUE(m.worker->WaitForLog(want, seconds(20))) << want << "\n" << m.worker->Log().substr(0, 1 << 16);
  }

  // Two more passes: the loop goes on, each refusal costs one short line.
  const size_t log_before = m.worker->Log().size();
  const size_t beats = coordinator_.Heartbeats().size();
  std::this_thread::sleep_for(seconds(11));
  EXPECT_GE(coordinator_.Heartbeats().size(), beats + 2) << "the loop goes on";
  EXPECT_LT(m.worker->Log().size() - log_before, size_t(16) << 10);
  EXPECT_LT(PeakMemoryKiB(m.worker->pid()), 256 * 1024) << "nothing was read whole";
  EXPECT_EQ(m.worker->Log().find("SECRET-first-line"), std::string::npos);
  EXPECT_EQ(m.Stop(), 0) << "SIGTERM is heard";
  EXPECT_TRUE(coordinator_.Releases().empty());
}

TEST_F(Hostile, WhatAQualityGateLeavesRunningEndsWithIt) {
  // Each gate starts a process in a session of its own; T-2's then hangs
  // until the worker is stopped.
  const std::string pids = dir_.Path("gate.pids");
  coordinator_.CreateTask(
      {.id = "T-1", .project = "demo", .quality_gate = "setsid sleep 601 >/dev/null 2>&1 & echo $! >>" + pids});
  coordinator_.CreateTask({.id = "T-2",
                           .project = "demo",
                           .quality_gate = "setsid sleep 602 >/dev/null 2>&1 & echo $! >>" + pids + "; sleep 600"});
  coordinator_.LeaseTask("T-1", "m1");
  coordinator_.LeaseTask("T-2", "m1");
  Machine m = Boot("m1");
  ASSERT_TRUE(Eventually([&] { return m.Prompts().size() == 2; }, seconds(40))) << m.worker->Log();
  auto left = [&] {
    std::vector<pid_t> out;
    for (const std::string& line : Split(Exists(pids) ? ReadTestFile(pids) : "", '\n')) {
      if (!line.empty()) out.push_back(std::stoi(line));
    }
    return out;
  };

  WriteTestFile(m.root + "/T-1/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return coordinator_.Completions().size() == 1; }, seconds(20))) << m.worker->Log();
  ASSERT_EQ(left().size(), 1u);
  EXPECT_FALSE(Alive(left()[0])) << "ended when its gate passed";

  WriteTestFile(m.root + "/T-2/.velmora/done", "");
  ASSERT_TRUE(Eventually([&] { return left().size() == 2; }, seconds(20))) << m.worker->Log();
  EXPECT_EQ(m.Stop(), 0);
  EXPECT_FALSE(Alive(left()[1])) << "ended when the worker stopped its gate";
  for (pid_t pid : left()) {
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace velmora::testing
