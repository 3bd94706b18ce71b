#include "internal/worker/loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/tolvar/tolvar.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/worker_wiring.h"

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

// Peers that stop answering for a while, through real loop iterations: each
// is told once when it goes, once when its error changes, and once when it
// is back, with how many passes failed; the passes between say nothing, and
// the pass that fails with the heartbeat is not told on its own, but one
// that fails alone is.
TEST(Journal, PeersThatStopAnsweringAreToldWhenTheyGoAndWhenTheyAreBack) {
  testing::TempDir dir;
  testing::CoordinatorDouble coordinator;
  ASSERT_TRUE(coordinator.Start());
  auto host = testing::TolvarDouble::Start(dir.Path("tolvar.sock"));
  ASSERT_TRUE(host) << host.error().Text();
  auto client = tolvar::New((*host)->address());
  auto options = testing::WorkerOptions(coordinator.url(), dir.Path("state.json"));
  options.tolvar = client.get();
  auto w = testing::RegisteredWorker(Context::Background(), options);
  ASSERT_TRUE(w) << w.error().Text();

  // A failed iteration asks the coordinator twice (heartbeat, feed): the
  // coordinator fails three iterations one way, three another, then
  // answers; the agent host fails the first three pings.
  auto down = [](int status, const char* body) {
    testing::Fault f;
    f.path_prefix = "/v1/federation/";
    f.status = status;
    f.body = body;
    f.times = 6;
    return f;
  };
  coordinator.AddFault(down(503, "down"));
  coordinator.AddFault(down(502, "gateway"));
  (*host)->SetFault("ping", {.refuse = "restarting", .times = 3});

  testing::LogCapture log;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { daemon::Run(ctx, *w, milliseconds(20)); });
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto told = [&] { return log.Lines(); };
  while (told().size() < 5 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  // Then the feed alone fails, on three passes: the pass's own failure.
  testing::Fault feed;
  feed.path_prefix = "/v1/federation/events";
  feed.body = "feed broken";
  feed.times = 3;
  coordinator.AddFault(feed);
  while (told().size() < 7 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(100));  // quiet passes follow
  // Taken before the stop, whose cancelled requests fail like any other.
  const std::vector<std::string> seen = told();
  cancel();
  loop.join();

  EXPECT_EQ(seen, (std::vector<std::string>{
                      "agent host unreachable: tolvar protocol error: restarting",
                      "heartbeat: federation: 503 Service Unavailable: down",
                      "agent host reachable again after 3 failed passes",
                      "coordinator unreachable on 4 passes: heartbeat: federation: 502 Bad Gateway: gateway",
                      "coordinator reachable again after 6 failed passes",
                      "poll: federation: 500 Internal Server Error: feed broken",
                      "poll ok again after 3 failed passes",
                  }));
  // Every failure is still recorded: the first heartbeat through carries the last one.
  bool carried = false;
  for (const auto& hb : coordinator.Heartbeats()) {
    carried |= hb.body.value("last_error", "") == "poll: federation: 502 Bad Gateway: gateway";
  }
  EXPECT_TRUE(carried);
}

}  // namespace
}  // namespace velmora::daemon
