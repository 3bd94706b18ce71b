/*
 * Checks contexts and the waits built on them with real clocks, threads and pipes. Lower time
 * bounds show that a wait did not return early, and upper bounds, far below the competing
 * timeouts, show that a cancel or a nearer deadline woke it. Errors are mostly compared by
 * identity, so the tests can tell a cancellation from a passed deadline.
 */
#include "internal/platform/context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/files.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().Empty());
  EXPECT_FALSE(bg.GetDeadline());
  EXPECT_TRUE(bg.WaitFds().empty());
  // Without descriptors or a deadline in the context, only the sleep's own time limit can end this
  // wait.
  EXPECT_TRUE(SleepFor(bg, 1ms));
}

TEST(ContextTest, HugeTimeoutMeansNoDeadline) {
  // The sum saturates to Deadline::max(), which is not stored, so GetDeadline stays empty and only
  // cancel can end this context.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.GetDeadline());
  cancel();
  EXPECT_TRUE(IsError(ctx.Err(), ErrCanceled));

  // A huge sleep waits (here until the context ends) instead of wrapping
  // around to a time already past.
  auto [short_ctx, short_cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto start = Clock::now();
  auto slept = SleepFor(short_ctx, Duration::max());
  EXPECT_FALSE(slept);
  // The context's 100 ms began before start was read, so the bound leaves some slack.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
  short_cancel();
}

TEST(ContextTest, CancelEndsTheContextAndItsDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  cancel_child();  // idempotent
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(IsError(child.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  // The sibling's own cancel has not run yet; the error comes from its parent further up the
  // chain.
  EXPECT_TRUE(IsError(sibling.Err(), ErrCanceled));
  cancel_sibling();
}

TEST(ContextTest, DeadlinesTakeTheEarliestAncestor) {
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 50ms);
  auto [inner, cancel_inner] = WithTimeout(outer, 10s);
  ASSERT_TRUE(inner.GetDeadline());
  // The inner context asks for 10 s, but the outer one's 50 ms is nearer and governs both.
  EXPECT_EQ(*inner.GetDeadline(), *outer.GetDeadline());
  auto start = Clock::now();
  Status slept = SleepFor(inner, 10s);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsError(inner.Err(), ErrDeadlineExceeded));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_LT(Clock::now() - start, 1s);
  cancel_inner();
  cancel_outer();
}

// Whichever ended the context first names the error, however late it is asked.
TEST(ContextTest, FirstCauseWins) {
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 1ms);
  std::this_thread::sleep_for(5ms);
  // The cancel is recorded at 5 ms or later, after the deadline at 1 ms, so the deadline keeps
  // naming the error.
  cancel_timed();  // the usual deferred cancel, after the deadline passed
  EXPECT_TRUE(IsError(timed.Err(), ErrDeadlineExceeded));

  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 20ms);
  // The reverse order: the parent is cancelled at once, well before the child's 20 ms, yet Err is
  // first asked after both have happened.
  cancel_parent();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(IsError(child.Err(), ErrCanceled));
  cancel_child();
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaits) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithTimeout(mid, 30s);
  // The thread cancels the root while the wait below is on the leaf two levels down, so the wakeup
  // has to come through the root's descriptor.
  std::thread canceller([cancel = cancel_root] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle r(fds[0]), w(fds[1]);
  auto start = Clock::now();
  // Nothing is written to this pipe, so without the cancel the wait would last the leaf's 30 s.
  Result<short> waited = WaitFd(leaf, r.get(), POLLIN);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsError(waited.error(), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 500ms);
  cancel_leaf();
  cancel_mid();
}

TEST(ContextTest, WaitFdReadinessAndOwnDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle r(fds[0]), w(fds[1]);
  auto start = Clock::now();
  // The background context has no deadline, so the error can only come from the time limit passed
  // here.
  Result<short> timed_out = WaitFd(Context::Background(), r.get(), POLLIN, Clock::now() + 30ms);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(IsError(timed_out.error(), ErrDeadlineExceeded));
  EXPECT_GE(Clock::now() - start, 30ms);

  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  Result<short> ready = WaitFd(Context::Background(), r.get(), POLLIN, Clock::now() + 5s);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready & POLLIN);

  // A live context with its own deadline later than the sleep: the sleep ends normally.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  start = Clock::now();
  EXPECT_TRUE(SleepFor(ctx, 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  cancel();
}

TEST(ContextTest, FlagContextFollowsItsFlagAndFd) {
  std::atomic<bool> flag{false};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle r(fds[0]), w(fds[1]);
  Context ctx = ContextFromFlag(Context::Background(), &flag, r.get());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(child.Done());
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    // The flag goes first: a waiter woken by the pipe checks the flag, and finding it unset would
    // poll again.
    flag.store(true);
    ASSERT_EQ(::write(w.get(), "x", 1), 1);
  });
  // The sleep is on a child, so this also shows that a flag and its descriptor reach descendants.
  Status slept = SleepFor(child, 10s);
  setter.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(IsError(slept.error(), ErrCanceled));
  EXPECT_TRUE(IsError(ctx.Err(), ErrCanceled));
  cancel_child();
}

TEST(ContextTest, PollTimeoutNeverWakesEarly) {
  EXPECT_EQ(PollTimeoutMs(std::nullopt, std::nullopt), -1);
  EXPECT_EQ(PollTimeoutMs(Clock::now() - 1ms, std::nullopt), 0);
  auto far = Clock::now() + 10s;
  // Slightly less than 1.5 ms is left when the function reads the clock, which rounds up to 2;
  // rounding down would give 1.
  int ms = PollTimeoutMs(far, Clock::now() + 1500us);  // the nearer one, rounded up
  EXPECT_EQ(ms, 2);
  auto soon = Clock::now() + 1us;
  ms = PollTimeoutMs(std::nullopt, soon);
  // One microsecond may pass before the function reads the clock, and then 0 is correct, so the
  // result is checked only while the time is still ahead.
  if (Clock::now() < soon) {
    EXPECT_EQ(ms, 1);  // not yet due, so not zero
  }
}

}  // namespace
}  // namespace velmora
