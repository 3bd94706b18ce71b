#include <gtest/gtest.h>

#include "internal/domain/event.h"
#include "internal/domain/hash.h"
#include "internal/domain/task.h"

namespace velmora::domain {
namespace {

TEST(Hash, IsLowerCaseSha256OfTheExactBytes) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(Hash(std::string("a\0b", 3)), Hash("a"));
}

TEST(Task, MinimalTaskWritesZeroTimeAndNullCapability) {
  Task t;
  t.ID = "t1";
  t.LastHarness = "h";
  EXPECT_EQ(EncodeTask(t),
            R"({"id":"t1","source":"","external_id":"","project":"","capability":null,"inherent_priority":0,)"
            R"("state":"","version":0,"blocked_at":"0001-01-01T00:00:00Z","last_harness_id":"h"})");
}

TEST(Task, FullTaskRoundTripsInFieldOrder) {
  const std::string wire =
      R"({"id":"t1","source":"gh","external_id":"42","project":"p","capability":["go","sql"],"parent":"t0",)"
      R"("inherent_priority":-3,"due":"2026-12-24T18:00:00+01:00","estimate":{"value":1.5,"who":"ann","confidence":0.8},)"
      R"("state":"leased","lease":{"harness_id":"w1","until":"2026-12-20T10:00:00.5Z"},"handoff_ref":"ref",)"
      R"("version":7,"title":"T","description":"D \u003cb\u003e","acceptance":["a"],"quality_gate":"make",)"
      R"("blocker":"b","blocked_at":"2026-12-19T00:00:00Z","last_pane_id":"p1","last_harness_id":"w0","pane_state":"idle"})";
  auto parsed = json::Parse(wire);
  ASSERT_TRUE(parsed);
  auto t = DecodeTask(*parsed);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Description, "D <b>");
  EXPECT_EQ(t->LastHarness, "w0");
  ASSERT_TRUE(t->Lease);
  EXPECT_EQ(t->Lease->Until.Nanos(), 500000000);
  ASSERT_TRUE(t->Due);
  EXPECT_EQ(t->Due->OffsetSeconds(), 3600);
  EXPECT_EQ(EncodeTask(*t), wire);
}

TEST(Task, ReadingIsStrictByType) {
  struct Case {
    const char* wire;
    bool ok;
  };
  static const Case kCases[] = {
      {R"({"id":"t","capability":null})", true},
      {R"({"id":"t","unknown":{"x":[1]}})", true},
      {R"({"id":"t","version":1.0})", false},
      {R"({"id":"t","version":1e3})", false},
      {R"({"id":"t","capability":"go"})", false},
      {R"({"id":"t","lease":{"until":"tomorrow"}})", false},
      {R"({"id":7})", false},
      {R"({"id":"t","estimate":{"value":1}})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wire);
    auto v = json::Parse(c.wire);
    ASSERT_TRUE(v);
    auto t = DecodeTask(*v);
    EXPECT_EQ(t.has_value(), c.ok) << (t ? "" : t.error().Text());
    if (t) {
      EXPECT_TRUE(t->Capability.empty());
    }
  }
}

TEST(Event, PayloadIsKeptByteForByte) {
  const std::string wire =
      R"({"schema_version":2,"seq":18446744073709551615,"id":"e1","type":"TaskLeased","task_id":"t",)"
      R"("version":3,"at":"2026-12-20T04:54:25.5+01:00","payload":{ "z":1,"a" : [true, null],"u":"\u00e9"},"surface":"api"})";
  auto e = DecodeEvent(wire);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->Seq, 18446744073709551615u);
  EXPECT_EQ(e->Payload, R"({ "z":1,"a" : [true, null],"u":"\u00e9"})");
  EXPECT_EQ(EncodeEvent(*e), wire);

  auto bare = DecodeEvent(R"({"seq":1,"type":"TaskCompleted"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Payload.empty());
  EXPECT_EQ(EncodeEvent(*bare),
            R"({"seq":1,"id":"","type":"TaskCompleted","task_id":"","version":0,"at":"0001-01-01T00:00:00Z","payload":null,"surface":""})");
  EXPECT_FALSE(DecodeEvent(R"({"seq":-1})"));
  EXPECT_FALSE(DecodeEvent(R"({"seq":"1"})"));
}

}  // namespace
}  // namespace velmora::domain
