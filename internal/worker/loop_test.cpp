#include "internal/worker/loop.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::daemon {
namespace {

using std::chrono::milliseconds;

TEST(Health, SmallestTaskIsActiveAndTheLastErrorIsKept) {
  worker w;
  w.state.sessions["b"] = tolvar::Session{.PaneID = "pb"};
  w.state.sessions["a"] = tolvar::Session{.PaneID = "pa"};
  auto h = health(Context::Background(), w);
  EXPECT_EQ(h.TolvarStatus, "unknown") << "no agent host client";
  EXPECT_TRUE(h.CheckedAt.IsZero());
  EXPECT_EQ(h.ActiveTask, "a");
  EXPECT_EQ(h.ActivePane, "pa");
  EXPECT_TRUE(h.ErrorAt.IsZero());

  recordError(w, Error());
  EXPECT_TRUE(w.cache.lastError.empty()) << "no error records nothing";
  recordError(w, Wrap("heartbeat", Error("boom")));
  const Time at = w.cache.lastErrorAt;
  h = health(Context::Background(), w);
  EXPECT_EQ(h.LastError, "heartbeat: boom");
  EXPECT_EQ(h.ErrorAt, at);
  EXPECT_EQ(at.OffsetSeconds(), 0) << "UTC";
}

TEST(Ticker, DropsTicksThatFellDueDuringALongIteration) {
  Ticker ticker(milliseconds(50));
  auto start = Clock::now();
  std::this_thread::sleep_for(milliseconds(180));  // three ticks fall due
  auto before = Clock::now();
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_LT(Clock::now() - before, milliseconds(40)) << "one pending tick is taken at once";
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  auto elapsed = Clock::now() - start;
  // The others were dropped: the next tick is the first after the one
  // taken (4 x 50 ms from the start), not one of those that fell due.
  EXPECT_GE(elapsed, milliseconds(195)) << "the dropped ticks were queued";

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx));
}

}  // namespace
}  // namespace velmora::daemon
