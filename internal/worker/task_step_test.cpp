#include "internal/worker/task_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/files.h"
#include "internal/worker/state.h"
#include "internal/worker/step_runner.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

class TaskStep : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.settings.statePath = dir_.Path("state.json");
    w_.state.tasks["T-1"] = domain::Task{.ID = "T-1"};
    w_.state.leases["T-1"] = lease{.Version = 3};
    w_.state.sessions["T-1"] = tolvar::Session{.PaneID = "p1"};
    w_.services.steps = &runner_;
  }
  // What the state file holds of the task's session ("" when none).
  std::string SavedPane() {
    auto s = DecodeState(testing::ReadTestFile(w_.settings.statePath));
    if (!s || s->Sessions.count("T-1") == 0) return "";
    return s->Sessions["T-1"].PaneID;
  }
  // Applies what the runner hands in until f holds.
  template <typename F>
  bool TakeInUntil(F f) {
    return testing::Eventually([&] {
      takeInSteps(w_);
      return f();
    }, 5s);
  }

  testing::TempDir dir_;
  worker w_;
  StepRunner runner_{Context::Background(), 2};
};

// A save inside a step is on disk before the step goes on, and the records
// come back for that task only.
TEST_F(TaskStep, ASaveOfAStepIsACheckpointAppliedByTheLoop) {
  std::atomic<int> phase{0};
  std::string on_disk_after_save;
  ASSERT_TRUE(runTaskStep(Context::Background(), w_, "T-1", "deliver", [&](const Context&, worker& own) {
    own.state.sessions["T-1"].PaneID = "p2";
    own.state.leases["T-1"].Version = 99;  // a lease is the loop's to change
    own.state.sessions["T-9"] = tolvar::Session{};  // not the step's task
    EXPECT_TRUE(save(own));
    on_disk_after_save = SavedPane();
    phase = 1;
    while (phase != 2) std::this_thread::sleep_for(5ms);
    own.state.sessions.erase("T-1");
    own.state.leases.erase("T-1");
  }));
  EXPECT_TRUE(stepBusy(w_, "T-1"));
  EXPECT_FALSE(runTaskStep(Context::Background(), w_, "T-1", "release", [](const Context&, worker&) {}))
      << "one step per task";
  ASSERT_TRUE(TakeInUntil([&] { return phase == 1; }));
  EXPECT_EQ(on_disk_after_save, "p2");
  EXPECT_EQ(w_.state.sessions["T-1"].PaneID, "p2");
  EXPECT_EQ(w_.state.leases["T-1"].Version, 3);
  EXPECT_EQ(w_.state.sessions.count("T-9"), 0u);

  w_.state.leases["T-1"].Version = 4;  // renewed on the loop meanwhile
  phase = 2;
  ASSERT_TRUE(TakeInUntil([&] { return !stepBusy(w_, "T-1"); }));
  EXPECT_EQ(w_.state.sessions.count("T-1"), 0u);
  EXPECT_EQ(w_.state.leases.count("T-1"), 0u) << "an end is taken back";
  EXPECT_EQ(SavedPane(), "");
}

// The coordinator ended the task while its step ran: the step's session
// does not come back.
TEST_F(TaskStep, ASessionTheLoopEndedMeanwhileStaysEnded) {
  std::atomic<bool> go{false};
  ASSERT_TRUE(runTaskStep(Context::Background(), w_, "T-1", "deliver", [&](const Context&, worker& own) {
    while (!go) std::this_thread::sleep_for(5ms);
    own.state.sessions["T-1"].ResultSHA = "abc";
  }));
  w_.state.sessions.erase("T-1");  // TaskReleased taken in
  w_.state.leases.erase("T-1");
  go = true;
  ASSERT_TRUE(TakeInUntil([&] { return !stepBusy(w_, "T-1"); }));
  EXPECT_EQ(w_.state.sessions.count("T-1"), 0u);
}

// A step stopped while it waits for its checkpoint learns that nothing was
// saved, so that it sends nothing more.
TEST_F(TaskStep, AStopWhileAStepWaitsForItsSaveFailsTheSave) {
  std::atomic<int> saved{-1};
  ASSERT_TRUE(runTaskStep(Context::Background(), w_, "T-1", "start", [&](const Context&, worker& own) {
    saved = save(own).has_value() ? 1 : 0;
  }));
  std::this_thread::sleep_for(50ms);  // the step waits: nobody takes its checkpoint in
  runner_.Stop();
  EXPECT_EQ(saved, 0);
  EXPECT_FALSE(Exists(w_.settings.statePath));
}

}  // namespace
}  // namespace velmora::daemon
