/*
 * Feeds hand-built events to created and takeIn and checks what they leave in a worker that lives
 * only in memory. Ev builds an event from a raw JSON payload and Fresh a worker that answers to
 * the holder "me"; each test then compares the cached tasks, leases, sessions or cursor with what
 * the events should have produced. No coordinator or agent host takes part, so reconcileLeases,
 * hydrate and the closing of panes are not exercised here.
 */
#include "internal/worker/intake.h"

#include <gtest/gtest.h>

namespace velmora::daemon {
namespace {

// An empty payload string stands for an absent payload, which intake reads as JSON null rather
// than as a parse error.
domain::Event Ev(uint64_t seq, const char* type, const char* task, int64_t version, const char* payload) {
  domain::Event e;
  e.Seq = seq;
  e.Type = type;
  e.TaskID = task;
  e.Version = version;
  e.Payload = payload;
  return e;
}

// The harness ID must be set: takeIn compares it with each lease event's holder, and the payloads
// below name "me".
worker Fresh() {
  worker w;
  w.settings.harnessID = "me";
  return w;
}

TEST(Created, NeedsSourceExternalIdAndProject) {
  struct Case {
    const char* name;
    const char* type;
    const char* payload;
    bool want;
  };
  static const Case kCases[] = {
      {"full", "TaskCreated",
       R"({"source":"gh","external_id":"7","project":"p","capability":["c"],"title":"T","acceptance":["a"],"quality_gate":"make"})",
       true},
      {"empty project", "TaskCreated", R"({"source":"gh","external_id":"7","project":""})", false},
      {"no payload", "TaskCreated", "", false},
      {"wrong type", "TaskCreated", R"({"source":"gh","external_id":7,"project":"p"})", false},
      {"not json", "TaskCreated", "{", false},
      {"other type", "TaskLeased", R"({"source":"gh","external_id":"7","project":"p"})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = created(Ev(1, c.type, "t1", 3, c.payload));
    ASSERT_EQ(t.has_value(), c.want);
    if (!t) continue;
    EXPECT_EQ(t->ID, "t1");
    EXPECT_EQ(t->Project, "p");
    EXPECT_EQ(t->Capability, std::vector<std::string>{"c"});
    EXPECT_EQ(t->QualityGate, "make");
    // The event was built with version 3, but created copies only the task ID from the event
    // itself, so that number must not show up here.
    EXPECT_EQ(t->Version, 0) << "a created task starts at version 0";
    EXPECT_TRUE(t->State.empty());
  }
}

// takeIn applies an event even when its sequence number is below the cursor; only the cursor is
// guarded, and it never moves back. Here it goes to 5, then 9, and stays at 9 through the later,
// lower numbers.
TEST(TakeIn, BatchOfEveryTypeOutOfOrder) {
  worker w = Fresh();
  tolvar::Session s;
  s.PaneID = "p-old";
  w.state.sessions["failed"] = s;
  w.state.sessions["released"] = s;
  w.state.sessions["done"] = s;
  // Seeded so that the foreign lease event, version 8, would visibly overwrite version 1 if the
  // holder were not checked.
  w.state.leases["other"] = lease{"keep", 1, Time()};
  w.state.leases["failed"] = lease{"", 1, Time()};

  const domain::Event batch[] = {
      Ev(5, "TaskCreated", "t1", 1, R"({"source":"s","external_id":"e","project":"p"})"),
      Ev(9, "TaskLeased", "t1", 4, R"({"harness_id":"me","handoff_ref":"h1","until_ns":1000000000})"),
      Ev(3, "TaskLeased", "other", 8, R"({"harness_id":"someone","until_ns":5})"),
      Ev(6, "TaskLeaseRenewed", "fresh", 2, R"({"harness_id":"me","until_ns":2000000000})"),
      Ev(7, "TaskLeased", "bad", 2, R"({"harness_id":["me"]})"),
      Ev(8, "TaskLeased", "noexp", 2, R"({"harness_id":"me"})"),
      Ev(4, "TaskFailed", "failed", 2, ""),
      Ev(2, "TaskReleased", "released", 2, "null"),
      Ev(1, "TaskCompleted", "done", 2, ""),
      Ev(8, "SomethingNew", "x", 2, R"({"odd":true})"),
  };
  for (const auto& e : batch) takeIn(Context::Background(), w, e);

  EXPECT_EQ(w.state.cursor, 9u);
  ASSERT_EQ(w.state.tasks.count("t1"), 1u);
  ASSERT_EQ(w.state.leases.count("t1"), 1u);
  EXPECT_EQ(w.state.leases["t1"].HandoffRef, "h1");
  EXPECT_EQ(w.state.leases["t1"].Version, 4);
  EXPECT_EQ(w.state.leases["t1"].Until.UnixSeconds(), 1);
  EXPECT_EQ(w.state.leases["other"].HandoffRef, "keep") << "a foreign holder changes nothing";
  EXPECT_EQ(w.state.leases["other"].Version, 1);
  // No lease existed for this task: the renewal creates one, and since a renewal carries no
  // handoff reference, it stays empty.
  EXPECT_EQ(w.state.leases["fresh"].HandoffRef, "");
  EXPECT_EQ(w.state.leases["fresh"].Version, 2);
  EXPECT_EQ(w.state.leases["fresh"].Until.UnixSeconds(), 2);
  EXPECT_EQ(w.state.leases.count("bad"), 0u) << "an undecodable holder is ignored";
  EXPECT_EQ(w.state.leases["noexp"].Until.UnixNanos(), 0) << "missing until_ns is the epoch";
  EXPECT_EQ(w.state.leases.count("failed"), 0u);
  EXPECT_EQ(w.state.sessions.count("failed"), 0u);
  EXPECT_EQ(w.state.sessions.count("released"), 0u);
  EXPECT_EQ(w.state.sessions.count("done"), 0u) << "without an agent host the session is just dropped";
}

// A renewal updates version and expiry in place, whereas a new lease replaces the whole entry.
TEST(TakeIn, RenewalKeepsHandoffRef) {
  worker w = Fresh();
  w.state.leases["t"] = lease{"h", 1, Time()};
  takeIn(Context::Background(), w, Ev(1, "TaskLeaseRenewed", "t", 5, R"({"harness_id":"me","until_ns":3000000000})"));
  EXPECT_EQ(w.state.leases["t"].HandoffRef, "h");
  EXPECT_EQ(w.state.leases["t"].Version, 5);
  takeIn(Context::Background(), w, Ev(2, "TaskLeaseRenewed", "t", 6, R"({"harness_id":"ME","until_ns":1})"));
  EXPECT_EQ(w.state.leases["t"].Version, 5) << "holder comparison is exact";
  // The second value is within the 64-bit range but written with an exponent, and is refused like
  // the string.
  for (const char* bad : {R"({"harness_id":"me","until_ns":"soon"})", R"({"harness_id":"me","until_ns":1.7e18})"}) {
    SCOPED_TRACE(bad);
    takeIn(Context::Background(), w, Ev(3, "TaskLeaseRenewed", "t", 7, bad));
    EXPECT_EQ(w.state.leases["t"].Version, 5) << "a renewal whose expiry does not decode is ignored";
    EXPECT_EQ(w.state.leases["t"].Until.UnixSeconds(), 3);
  }
  // Unlike a renewal, a lease reads its expiry separately from the holder, so the bad value costs
  // only the expiry, which falls back to 0.
  takeIn(Context::Background(), w, Ev(4, "TaskLeased", "t", 8, R"({"harness_id":"me","until_ns":"soon"})"));
  EXPECT_EQ(w.state.leases["t"].Version, 8) << "a lease with a bad expiry is still taken";
  EXPECT_EQ(w.state.leases["t"].Until.UnixNanos(), 0);
}

}  // namespace
}  // namespace velmora::daemon
