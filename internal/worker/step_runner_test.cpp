#include "internal/worker/step_runner.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/worker/worker.h"
#include "testing/support/child.h"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

TEST(StepRunner, OneStepPerTaskAtMostNAtOnceInTaskOrder) {
  for (size_t parallel : {size_t(1), size_t(2)}) {
    SCOPED_TRACE(parallel);
    std::atomic<int> running{0}, most{0};
    std::mutex mu;
    std::vector<std::string> order;
    std::atomic<bool> release{false};
    StepRunner runner(Context::Background(), parallel);
    auto work = [&](std::string id) {
      return [&, id](const Context&) -> StepRunner::Outcome {
        {
          std::lock_guard lock(mu);
          order.push_back(id);
        }
        int now = ++running;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        while (!release) std::this_thread::sleep_for(1ms);
        --running;
        return [id](worker& w) { w.state.cursor += 1; };
      };
    };
    for (const char* id : {"d", "b", "c", "a"}) ASSERT_TRUE(runner.Submit(id, "deliver", work(id)));
    EXPECT_FALSE(runner.Submit("a", "release", work("a"))) << "one step per task";
    EXPECT_EQ(runner.StepOf("a"), "deliver");
    ASSERT_TRUE(testing::Eventually([&] { return running == int(parallel); }, 5s));
    release = true;
    worker w;
    ASSERT_TRUE(testing::Eventually([&] {
      runner.TakeFinished(w);
      return w.state.cursor == 4;
    }, 5s));
    EXPECT_EQ(most, int(parallel));
    // One at a time, the waiting steps go in task order.
    if (parallel == 1) {
      EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "c"}));
    }
    EXPECT_FALSE(runner.Busy("a"));
    EXPECT_TRUE(runner.Submit("a", "release", work("a")));
    runner.Stop();  // before what the step refers to goes
  }
}

TEST(StepRunner, OutcomesWaitForTheLoopAndWakeIt) {
  StepRunner runner(Context::Background(), 2);
  ASSERT_TRUE(runner.Submit("t", "gate", [](const Context&) -> StepRunner::Outcome {
    return [](worker& w) { w.cache.lastError = "gate failed"; };
  }));
  pollfd p{.fd = runner.WakeFd(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "a finished step wakes the loop";
  EXPECT_TRUE(runner.Busy("t")) << "until its outcome is taken in";
  worker w;
  EXPECT_EQ(runner.TakeFinished(w), 1u);
  EXPECT_EQ(w.cache.lastError, "gate failed");
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

// Stopping cancels what runs (its children go with the context) and drops
// every outcome: the state file says what is left to redo.
TEST(StepRunner, StopCancelsRunningStepsAndDropsTheirOutcomes) {
  auto [parent, cancel] = WithCancel(Context::Background());
  StepRunner runner(parent, 1);
  std::atomic<bool> saw_cancel{false}, queued_ran{false};
  ASSERT_TRUE(runner.Submit("a", "gate", [&](const Context& ctx) -> StepRunner::Outcome {
    (void)SleepFor(ctx, std::chrono::minutes(5));
    saw_cancel = ctx.Done();
    return [](worker& w) { w.state.cursor = 99; };
  }));
  ASSERT_TRUE(runner.Submit("b", "push", [&](const Context&) -> StepRunner::Outcome {
    queued_ran = true;
    return nullptr;
  }));
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  cancel();  // the worker's stop signal
  runner.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(queued_ran);
  worker w;
  EXPECT_EQ(runner.TakeFinished(w), 0u);
  EXPECT_EQ(w.state.cursor, 0u);
  EXPECT_FALSE(runner.Submit("c", "x", [](const Context&) { return StepRunner::Outcome(); }));
}

TEST(StepRunner, DefaultParallelSteps) {
  EXPECT_EQ(DefaultParallelSteps("3"), 3u);
  EXPECT_GE(DefaultParallelSteps(""), 2u);
  EXPECT_GE(DefaultParallelSteps("0"), 2u);
  EXPECT_GE(DefaultParallelSteps("x"), 2u);
}

}  // namespace
}  // namespace velmora::daemon
