// Lease renewal: which leases are due, what is sent, and what a pane that
// cannot be read or a refusing coordinator leave behind; then, through whole
// passes, renewal again and again until the coordinator's event arrives.
#include <gtest/gtest.h>

#include <set>

#include "internal/worker/renewal.h"
#include "internal/worker/loop.h"
#include "internal/worker/pass.h"
#include "testing/support/pane_steps_fixture.h"

namespace velmora::daemon {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Stands still at the time a test sets, so that the edge of the renewal window can be tried to the
// nanosecond.
struct FixedClock : WallClock {
  Time now;
  Time Now() const override { return now; }
};

// A set, because the order of the requests does not matter here. It also hides a body sent twice,
// so the first test checks the number of pane reads as well.
std::set<std::string> Bodies(const std::vector<testing::RecordedRequest>& requests) {
  std::set<std::string> out;
  for (const auto& r : requests) out.insert(r.body);
  return out;
}

using Renewal = PaneSteps;

TEST_F(Renewal, DueLeasesWithSessionsAndVersionsAreRenewed) {
  FixedClock clock;
  clock.now = Time::FromUnix(1'800'000'000, 500);
  // The worker is given the clock's address, so the clock has to live through the renewLeases
  // call.
  w_.services.wallClock = &clock;
  struct Case {
    const char* task;
    Time until;
    int64_t version;
    bool session;
    bool renewed;
  };
  // A lease is skipped when its expiry lies beyond now plus ten minutes: exactly ten minutes is
  // still due, one nanosecond more is not. One that has already run out is tried all the same,
  // while version 0 or a missing session rules a lease out.
  const Case kCases[] = {
      {"exactly-ten-minutes", clock.now.Add(minutes(10)), 4, true, true},
      {"one-ns-later", clock.now.Add(minutes(10) + nanoseconds(1)), 4, true, false},
      {"run-out", clock.now.Add(-hours(1)), 7, true, true},
      {"epoch", Time::FromUnixNanosLocal(0), 2, true, true},
      {"no-version", clock.now, 0, true, false},
      {"no-session", clock.now, 3, false, false},
  };
  std::set<std::string> want;
  for (const Case& c : kCases) {
    w_.state.leases[c.task] = lease{"", c.version, c.until};
    if (c.session) Session(c.task);
    if (c.renewed) {
      // Bodies are compared as text, so the order of the fields counts too.
      want.insert(std::string("{\"expected_version\":") + std::to_string(c.version) + ",\"task_id\":\"" + c.task +
                  "\",\"ttl_seconds\":1800}");
    }
  }
  renewLeases(ctx_, w_);
  // None of these tasks was created at the coordinator, so the renewals are refused; what counts
  // is which requests went out.
  EXPECT_EQ(Bodies(RequestsTo("/renew")), want);
  EXPECT_EQ(host_->Requests("pane.read").size(), want.size()) << "only due leases read their pane";
  EXPECT_EQ(w_.state.leases["run-out"].Until, clock.now.Add(-hours(1))) << "the record waits for the event";
}

TEST_F(Renewal, UnreadablePaneAndRefusalAreRecordedAndTheOthersGoOn) {
  coordinator_.CreateTask({.id = "fine", .project = "p"});
  // Creation makes version 1 and the lease version 2, which is the version the record below must
  // send.
  ASSERT_EQ(coordinator_.LeaseTask("fine", "me"), 2);
  for (const char* task : {"fine", "gone", "x\ny"}) {
    // A default Time lies before the end of the window, so all three leases are due.
    w_.state.leases[task] = lease{"", 2, Time()};
    Session(task);
  }
  // The session still exists and only reading its pane fails, so this lease stops before any
  // request is sent.
  host_->SetPaneScript(w_.state.sessions["gone"].PaneID, {.read_error = "pane is detached"});

  renewLeases(ctx_, w_);
  EXPECT_EQ(coordinator_.Renewals().size(), 1u);
  EXPECT_EQ(coordinator_.Renewals().at(0).body["task_id"], "fine");
  EXPECT_EQ(RequestsTo("/renew").size(), 2u) << "nothing sent for the unreadable pane";
  // The last error recorded replaces the one for the unreadable pane. It keeps the raw line break,
  // while the log line below has the ID quoted and escaped.
  EXPECT_EQ(w_.cache.lastError, "renew lease x\ny: federation: 404 Not Found: unknown task");
  EXPECT_EQ(Log(), (std::vector<std::string>{"task fine: lease renewed for 1800 s",
                                             "renew lease \"x\\ny\": federation: 404 Not Found: unknown task"}));

  // With only the unreadable pane's lease left, no later error covers its own.
  w_.state.leases.erase("x\ny");
  w_.state.leases.erase("fine");
  renewLeases(ctx_, w_);
  EXPECT_EQ(w_.cache.lastError, "validate lease gone: tolvar protocol error: pane is detached");
  EXPECT_EQ(Log().size(), 2u) << "an unreadable pane is not logged";
}

// A refusal on every pass is recorded every time but told once, and once
// when the renewal goes through again.
TEST_F(Renewal, ARefusalRepeatedOnEveryPassIsToldOnceAndWhenItEnds) {
  w_.state.leases["t"] = lease{"", 2, Time()};
  Session("t");
  for (int pass = 1; pass <= 3; ++pass) {
    // Cleared before each pass, so that an error left by the pass before cannot satisfy the check.
    w_.cache.lastError.clear();
    renewLeases(ctx_, w_);
    EXPECT_EQ(w_.cache.lastError, "renew lease t: federation: 404 Not Found: unknown task");
  }
  EXPECT_EQ(Log(), std::vector<std::string>{"renew lease t: federation: 404 Not Found: unknown task"});
  coordinator_.CreateTask({.id = "t", .project = "p"});
  // Version 2 again, matching the record made at the top, so the renewal now goes through.
  ASSERT_EQ(coordinator_.LeaseTask("t", "me"), 2);
  log_.clear();
  renewLeases(ctx_, w_);
  // The recovery is logged before the renewal, with the count of all three refused passes although
  // only the first was told.
  EXPECT_EQ(Log(), (std::vector<std::string>{"task t: renew lease ok again after 3 failed passes",
                                             "task t: lease renewed for 1800 s"}));
}

TEST_F(Renewal, RenewedEveryPassUntilTheEventBringsTheNewExpiry) {
  coordinator_.CreateTask({.id = "t", .project = "p"});
  // 300 seconds is inside the ten-minute window, so the lease is due from the first pass.
  ASSERT_EQ(coordinator_.LeaseTask("t", "me", std::nullopt, 300), 2);
  Session("t");
  coordinator_.HoldRenewals(true);
  coordinator_.ClearRequests();

  ASSERT_TRUE(once(ctx_, w_));
  std::vector<std::string> order;
  for (const auto& r : coordinator_.Requests()) {
    // Keeps only the steps whose order is checked; the feed, the task list and the acknowledgement
    // are left out.
    if (r.target.find("/captures") != std::string::npos || r.target.find("/commands") != std::string::npos ||
        r.target.find("/renew") != std::string::npos) {
      order.push_back(r.method + " " + r.target);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"POST /v1/federation/workers/me/captures", "GET /v1/federation/commands",
                                             "POST /v1/federation/workers/me/renew"}));

  ASSERT_TRUE(once(ctx_, w_));  // an empty feed: reconciliation still shows the old lease
  // Both passes send version 2, because the record keeps it until the renewal's event is taken in.
  const std::string body = R"({"expected_version":2,"task_id":"t","ttl_seconds":1800})";
  auto renewals = RequestsTo("/renew");
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_EQ(renewals[0].body, body);
  EXPECT_EQ(renewals[1].body, body);

  coordinator_.HoldRenewals(false);
  // Intake runs before renewal within a pass, so the new expiry is known in time and no third
  // request goes out.
  ASSERT_TRUE(once(ctx_, w_));
  ASSERT_TRUE(once(ctx_, w_));
  EXPECT_EQ(RequestsTo("/renew").size(), 2u) << "not due for another 20 minutes";
  EXPECT_EQ(w_.state.leases["t"].Version, 3);
  // The lease was renewed for 30 minutes; the minute less allows for the time the test takes.
  EXPECT_GT(w_.state.leases["t"].Until, Time::NowUTC().Add(minutes(29)));
}

}  // namespace
}  // namespace velmora::daemon
