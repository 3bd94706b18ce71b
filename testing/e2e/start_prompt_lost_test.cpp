// A start whose prompt never reached the agent: the agent host refused every
// delivery (it was restarting), after the worker had recorded the session.
// The federation simulator found tasks wedged this way under chaos: the
// agent waited at its empty prompt, the lease was renewed, nothing ended.
// A later pass sends it, once.
#include <gtest/gtest.h>

#include <thread>

#include "internal/tolvar/methods.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/e2e/machine.h"

namespace velmora::testing {
namespace {

using std::chrono::seconds;

TEST(StartPromptLost, ARefusedStartPromptIsSentOnceTheHostTakesItAgain) {
  TempDir dir;
  GitRepo git(dir.Path("git"));
  CoordinatorDouble coordinator;
  ASSERT_TRUE(coordinator.Start());
  Machine m = BootCodexMachine(dir, coordinator.url(), git, "worker-1", git.base());
  m.host->SetFault(tolvar::kAgentPrompt, {.refuse = "agent host is restarting"});
  ASSERT_TRUE(m.worker->WaitForLog("registered as worker-1", seconds(20))) << m.worker->Log();
  coordinator.CreateTask({.id = "T-1", .project = "demo"});
  coordinator.LeaseTask("T-1", "worker-1");

  // Every delivery is refused for the prompt's whole retry window.
  ASSERT_TRUE(m.worker->WaitForLog("agent host is restarting", seconds(60))) << m.worker->Log();
  ASSERT_TRUE(m.worker->WaitForLog("task T-1: agent cx-t-1 started", seconds(5))) << m.worker->Log();
  m.host->ClearFaults();
  m.host->ClearRequests();

  EXPECT_TRUE(Eventually([&] { return !m.host->Requests(tolvar::kAgentPrompt).empty(); }, seconds(30)))
      << "the start prompt was never sent again:\n" << m.worker->Log();
  ASSERT_TRUE(m.worker->WaitForLog("task T-1: start prompt delivered", seconds(10))) << m.worker->Log();
  std::this_thread::sleep_for(seconds(6));
  EXPECT_EQ(m.host->Requests(tolvar::kAgentPrompt).size(), 1u) << "sent once";
  EXPECT_TRUE(m.State().Sessions["T-1"].StartPrompt.empty());
  EXPECT_EQ(m.Stop(), 0);
}

}  // namespace
}  // namespace velmora::testing
