/*
 * Sends real signals to the test process and checks what the contexts, received() and the
 * installed handlers make of them. Most checks use raise, which returns only after the handler has
 * run on this thread, so the result can be read at once; one test sends from a second thread to
 * wake a wait already under way. Prompt waking is shown by time: a sleep of 10 seconds must end
 * within 100 ms.
 */
#include "internal/platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalsTest, SignalFromAnotherThreadWakesSleepAtOnce) {
  StopSignals stop(Context::Background(), {SIGINT, SIGTERM});
  // The sleep runs on a child context, so the cancellation has to pass from the signal's context
  // down to it. The 30s timeout is longer than the sleep and cannot be what ends it.
  auto [child, cancel_child] = WithTimeout(stop.context(), 30s);
  EXPECT_FALSE(stop.context().Done());
  EXPECT_EQ(stop.received(), 0);

  // Written by the sender and read here only after join, which orders the two accesses. woke is
  // taken before join, so waiting for the thread does not count.
  std::chrono::steady_clock::time_point sent;
  std::thread sender([&] {
    std::this_thread::sleep_for(100ms);
    sent = std::chrono::steady_clock::now();
    ::kill(::getpid(), SIGTERM);
  });
  Status slept = SleepFor(child, 10s);
  auto woke = std::chrono::steady_clock::now();
  sender.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(IsError(slept.error(), ErrCanceled));
  EXPECT_LT(woke - sent, 100ms);
  EXPECT_EQ(stop.received(), SIGTERM);
  EXPECT_TRUE(stop.context().Done());
  cancel_child();
}

TEST(StopSignalsTest, RaiseCancelsAndFirstSignalIsKept) {
  StopSignals stop(Context::Background(), {SIGINT, SIGTERM});
  ASSERT_EQ(::raise(SIGINT), 0);
  // The second signal finds received already set and leaves it at SIGINT.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(stop.context().Err().Text(), "context canceled");
  EXPECT_EQ(stop.received(), SIGINT);
  // This sleep starts after the signal. It still returns at once because the state stays
  // cancelled.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(stop.context(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

std::atomic<int> g_custom_hits{0};
void CustomHandler(int) { g_custom_hits.fetch_add(1); }

TEST(StopSignalsTest, DestructionRestoresHandlersAndContextStaysValid) {
  struct sigaction custom = {}, before;
  custom.sa_handler = CustomHandler;
  sigemptyset(&custom.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &custom, &before), 0);

  // Copied out of the inner scope to outlive the StopSignals that made it.
  Context kept = Context::Background();
  {
    StopSignals stop(Context::Background(), {SIGTERM});
    kept = stop.context();
    ASSERT_EQ(::raise(SIGTERM), 0);
    // Inside the scope the signal goes to OnStopSignal alone; the saved handler is not chained to.
    EXPECT_EQ(g_custom_hits.load(), 0);
  }
  // The same signal now reaches CustomHandler, so the count goes from 0 to 1.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(g_custom_hits.load(), 1);
  EXPECT_TRUE(kept.Done());
  EXPECT_FALSE(SleepFor(kept, 10s));  // its pipe is still open and readable

  // A later StopSignals starts afresh.
  StopSignals again(Context::Background(), {SIGTERM});
  EXPECT_FALSE(again.context().Done());
  EXPECT_EQ(again.received(), 0);
  ::sigaction(SIGTERM, &before, nullptr);
}

TEST(SignalLatchTest, SignalEndsItsContextNotTheParentAndAgainChangesNothing) {
  StopSignals stop(Context::Background(), {SIGTERM});
  // Sent before the latch exists, it waits instead of ending the process.
  HoldBackSignal(SIGUSR1);
  // raise succeeds although the signal is blocked; it stays pending until the latch's constructor
  // unblocks it, which is why received() is already true below.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  SignalLatch latch(stop.context(), SIGUSR1);
  EXPECT_TRUE(latch.received());
  EXPECT_TRUE(latch.context().Done());
  EXPECT_FALSE(stop.context().Done());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(latch.context(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  // The flag is already set, so the handler does nothing more. That the test goes on shows the
  // handler is still there, as the default action would end the process.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_FALSE(stop.context().Done());
}

TEST(SignalLatchTest, ParentStopEndsItsContextWithoutTheSignal) {
  StopSignals stop(Context::Background(), {SIGTERM});
  SignalLatch latch(stop.context(), SIGUSR1);
  EXPECT_FALSE(latch.context().Done());
  ASSERT_EQ(::raise(SIGTERM), 0);
  // The context ends through its parent while the latch's own flag stays false, so received()
  // tells a drain signal from a stop.
  EXPECT_TRUE(latch.context().Done());
  EXPECT_FALSE(latch.received());
}

TEST(IgnoreSigpipeTest, ProcessSurvivesSigpipe) {
  struct sigaction before;
  // A null new action only reads the current one, kept here to be put back for later tests.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  IgnoreSigpipe();
  ASSERT_EQ(::raise(SIGPIPE), 0);  // would end the test program otherwise
  struct sigaction now;
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace velmora
