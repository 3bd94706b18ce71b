// Capture publishing: every readable pane whose text changed or whose
// capture is old, its text as it is; unreadable panes silently skipped; a
// refusing coordinator logged only.
#include <gtest/gtest.h>

#include <functional>

#include "internal/worker/captures.h"
#include "internal/worker/panes.h"
#include "testing/support/pane_steps_fixture.h"

namespace velmora::daemon {
namespace {

using Captures = PaneSteps;

std::string CaptureBody(const std::string& task, const std::string& pane, const std::string& text) {
  return "{\"task_id\":\"" + task + "\",\"pane_id\":\"" + pane + "\",\"text\":\"" + text +
         "\",\"revision\":0,\"at\":\"0001-01-01T00:00:00Z\"}";
}

TEST_F(Captures, EveryReadablePaneIsPublishedAsItIs) {
  const std::string a = Session("a", "line 1\n\x1b[1mbold\x1b[0m <ok> & \"quoted\"");
  const std::string b = Session("b", "");
  Session("c", "never seen");
  host_->SetPaneScript(w_.state.sessions["c"].PaneID, {.text = "never seen", .read_error = "pane is detached"});

  publishCaptures(ctx_, w_);
  publishCaptures(ctx_, w_);
  std::vector<std::string> raw;
  for (const auto& c : coordinator_.Captures()) raw.push_back(c.raw);
  const std::string first = CaptureBody("a", a, R"(line 1\n\u001b[1mbold\u001b[0m \u003cok\u003e \u0026 \"quoted\")");
  const std::string second = CaptureBody("b", b, "");
  // The second call finds both texts as they were published.
  EXPECT_EQ(raw, (std::vector<std::string>{first, second}));
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(w_.cache.lastError.empty());
}

TEST_F(Captures, RefusedCapturesAreLoggedAndNotRecorded) {
  Session("a", "x");
  Session("b\tc", "y");
  testing::Fault busy;
  busy.path_prefix = "/v1/federation/workers/me/captures";
  busy.status = 503;
  busy.body = "busy\n";
  coordinator_.AddFault(busy);
  for (int pass = 1; pass <= 3; ++pass) publishCaptures(ctx_, w_);
  EXPECT_EQ(Log(), (std::vector<std::string>{"publish capture a: federation: 503 Service Unavailable: busy",
                                             "publish capture \"b\\tc\": federation: 503 Service Unavailable: busy"}))
      << "told once, not on every pass";
  EXPECT_TRUE(w_.cache.lastError.empty());
  coordinator_.ResetFaults();
  log_.clear();
  publishCaptures(ctx_, w_);
  EXPECT_EQ(Log(), (std::vector<std::string>{"task a: publish capture ok again after 3 failed passes",
                                             "task b\\tc: publish capture ok again after 3 failed passes"}));
}

struct FixedClock : WallClock {
  Time now = Time::FromUnix(1'800'000'000, 0);
  Time Now() const override { return now; }
};

// Calls publishCaptures; returns the tasks whose captures it published, in order.
std::vector<std::string> Publish(const Context& ctx, worker& w, const testing::CoordinatorDouble& coordinator) {
  const size_t before = coordinator.Captures().size();
  publishCaptures(ctx, w);
  std::vector<std::string> tasks;
  auto all = coordinator.Captures();
  for (size_t i = before; i < all.size(); ++i) tasks.push_back(all[i].body["task_id"]);
  return tasks;
}

// A pane is published again when its text or its pane changed, or when its
// last capture is a minute old (or from the future of a clock set back).
// Each step comes after something that has the pane read again.
TEST_F(Captures, APaneIsPublishedAgainWhenItChangedOrItsCaptureIsOld) {
  using std::chrono::seconds;
  FixedClock clock;
  w_.services.wallClock = &clock;
  const Time start = clock.now;
  Session("a", "one");
  Session("b", "two");
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> published;
  };
  const std::vector<Step> steps = {
      {"first call", [] {}, {"a", "b"}},
      {"nothing changed", [&] { clock.now = start.Add(seconds(59)); }, {}},
      {"a's text changed", [&] { host_->SetPaneText(w_.state.sessions["a"].PaneID, "one more"); }, {"a"}},
      {"b's capture a minute old", [&] { clock.now = start.Add(seconds(60)); }, {"b"}},
      {"b moved to another pane, same text",
       [&] {
         Session("elsewhere", "two");
         w_.state.sessions["b"] = w_.state.sessions.extract("elsewhere").mapped();
       },
       {"b"}},
      {"clock set back", [&] { clock.now = start.Add(seconds(-10)); }, {"a", "b"}},
      {"then as it was", [] {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    for (const char* task : {"a", "b"}) wakePane(w_, task);
    EXPECT_EQ(Publish(ctx_, w_, coordinator_), step.published);
  }
  EXPECT_TRUE(Log().empty());
}

// An agent at rest costs the agent host little: its pane is read less and
// less often while it shows the same text (its capture still goes out once
// a minute), and the host's word that the pane is the session's own is
// trusted between reads for a minute. A change, or input the worker typed,
// has the pane read on every pass again, and a changed text is asked about
// before it is published.
TEST_F(Captures, APaneAtRestIsReadLessAndLessOften) {
  using std::chrono::seconds;
  FixedClock clock;
  w_.services.wallClock = &clock;
  const Time start = clock.now;
  const std::string pane = Session("a", "waiting");
  std::vector<int> reads, asks, published;
  for (int t = 0; t <= 150; t += 5) {
    clock.now = start.Add(seconds(t));
    if (t == 95) host_->SetPaneText(pane, "at work");
    if (t == 140) wakePane(w_, "a");
    const size_t read_before = host_->Requests("pane.read").size(), asked_before = host_->Requests("pane.get").size();
    beginPanePass(w_);
    if (!Publish(ctx_, w_, coordinator_).empty()) published.push_back(t);
    if (host_->Requests("pane.read").size() > read_before) reads.push_back(t);
    if (host_->Requests("pane.get").size() > asked_before) asks.push_back(t);
  }
  EXPECT_EQ(reads, (std::vector<int>{0, 5, 15, 35, 60, 90, 120, 125, 135, 140, 145}));
  EXPECT_EQ(published, (std::vector<int>{0, 60, 120}));
  EXPECT_EQ(asks, (std::vector<int>{0, 60, 120}));
}

// A capture that failed (the coordinator may or may not have stored it) is
// published again by the next call, not inside this one; one that the
// session no longer has is forgotten, so a session that comes back is
// published afresh.
TEST_F(Captures, FailedCapturesAreRetriedByTheNextCallAndEndedSessionsForgotten) {
  Session("a", "x");
  Session("b", "y");
  testing::Fault dropped;
  dropped.path_prefix = "/v1/federation/workers/me/captures";
  dropped.kind = testing::Fault::Kind::kClose;
  dropped.times = 1;
  coordinator_.AddFault(dropped);
  coordinator_.ClearRequests();
  EXPECT_EQ(Publish(ctx_, w_, coordinator_), (std::vector<std::string>{"b"}));
  EXPECT_EQ(RequestsTo("/captures").size(), 2u) << "the dropped capture was sent once";
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(Publish(ctx_, w_, coordinator_), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Publish(ctx_, w_, coordinator_), (std::vector<std::string>{}));

  const tolvar::Session a = w_.state.sessions["a"];
  w_.state.sessions.erase("a");
  EXPECT_EQ(Publish(ctx_, w_, coordinator_), (std::vector<std::string>{}));
  EXPECT_FALSE(w_.cache.publishedCaptures.contains("a"));
  w_.state.sessions["a"] = a;
  EXPECT_EQ(Publish(ctx_, w_, coordinator_), (std::vector<std::string>{"a"}));
}

TEST_F(Captures, NoSessionsNoRequests) {
  coordinator_.ClearRequests();
  publishCaptures(ctx_, w_);
  EXPECT_TRUE(coordinator_.Requests().empty());
  EXPECT_TRUE(host_->Requests().empty());
}


}  // namespace
}  // namespace velmora::daemon
