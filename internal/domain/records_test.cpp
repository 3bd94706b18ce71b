/*
 * Pins the wire format of tasks and events, and the content hash, against literal texts. Several
 * cases decode a text, encode the result and demand the same bytes, so key order, left-out members
 * and number spelling are all under test. The decoder cases treat json::Parse followed by
 * DecodeTask as the reference and hold TaskDecoder to it, in value and in error text. A change to
 * the codec that alters the output fails here even when the new text means the same.
 */
#include <gtest/gtest.h>

#include "internal/domain/event.h"
#include "internal/domain/hash.h"
#include "internal/domain/task.h"

namespace velmora::domain {
namespace {

TEST(Hash, IsLowerCaseSha256OfTheExactBytes) {
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 3 keeps the NUL and the b; hashing that stopped at the NUL would give both
  // sides the same digest.
  EXPECT_NE(Hash(std::string("a\0b", 3)), Hash("a"));
}

TEST(Task, MinimalTaskWritesZeroTimeAndNullCapability) {
  Task t;
  t.ID = "t1";
  t.LastHarness = "h";
  // Empty title, parent and similar members vanish, while source, state and others are written
  // even when empty, and an empty capability list becomes null.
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
  // The offset is kept rather than folded into UTC: +01:00 is 3600 seconds, and without it the
  // text could not be written back unchanged.
  EXPECT_EQ(t->Due->OffsetSeconds(), 3600);
  EXPECT_EQ(EncodeTask(*t), wire);
}

TEST(Task, ReadingIsStrictByType) {
  struct Case {
    const char* wire;
    bool ok;
  };
  // An integer must also be spelled as one: 1.0 and 1e3 are refused for version although both are
  // whole numbers. Null and unknown members pass.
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

// The fast reader must give what the strict one gives, value or error, for
// every text; and decoding into a record that held another task must leave
// nothing of it behind.
TEST(TaskDecoder, AgreesWithTheStrictReaderAndForgetsTheLastTask) {
  const std::string full =
      R"({"id":"t1","source":"gh","external_id":"42","project":"p","capability":["go",null],"parent":"t0",)"
      R"("inherent_priority":-3,"due":"2026-12-24T18:00:00+01:00","estimate":{"value":1.5,"who":"ann","confidence":1},)"
      R"("state":"leased","lease":{"harness_id":"w1","until":"2026-12-20T10:00:00.5Z"},"handoff_ref":"ref",)"
      R"("version":7,"title":"T","description":"D \u003cb\u003e \n","acceptance":["a","b","c"],"quality_gate":"make",)"
      R"("blocker":"b","blocked_at":"2026-12-21T00:00:00-05:00","last_pane_id":"%1","last_harness_id":"w0","pane_state":"idle"})";
  // Several of these make the fast path give up: the repeated keys, the negative zero, the
  // surrogates, the bare null and the last text, whose 2097152 x's exceed the limit of 1048576
  // bytes.
  const std::string texts[] = {
      full,
      R"({"id":"t2"})",
      R"({"id":"t3","capability":[],"acceptance":null,"estimate":null,"lease":null,"due":null})",
      R"({"id":"t4","lease":{"harness_id":"w"},"estimate":{"who":"x"}})",
      R"({"id":"t5","unknown":{"nested":[1,{"id":"no"}]},"state":"queued"})",
      R"({"id":"t6","id":"t7"})",                             // a repeated key: the last one counts
      R"({"id":"t8","version":1,"version":null})",
      R"({"id":"t9","estimate":{"value":-0}})",                 // an integer zero
      R"({"id":"t10","estimate":{"value":-0.0,"confidence":18446744073709551615}})",
      R"({"id":"t11","title":"\ud83d\ude00 \ud800 x"})",        // a pair and a lone surrogate
      "{\"id\":\"t12\",\"title\":\"a\xff\"}",                   // not UTF-8
      R"(null)",
      R"({"id":"t13","version":1.0})",
      R"({"id":"t14","version":9223372036854775808})",
      R"({"id":"t15","inherent_priority":1e3})",
      R"({"id":"t16","capability":["go",1]})",
      R"({"id":"t17","lease":"w"})",
      R"({"id":"t18","due":"soon"})",
      R"({"id":"t19","estimate":{"value":"1"}})",
      R"({"id":"t20","blocked_at":5})",
      R"([1])",
      R"({"id":"t21",})",
      R"({"id":"t22","description":")" + std::string(size_t(1) << 21, 'x') + R"("})",  // past the fast reader
  };
  // One decoder serves all texts, so whatever a failed text leaves in the parser is there when the
  // next one is read.
  TaskDecoder decoder;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 120));
    // Folds a parse error and a decode error into one result, so that the comparison covers a
    // failure at either stage.
    Result<Task> want = [&]() -> Result<Task> {
      auto v = json::Parse(text);
      if (!v) return Fail(v.error());
      return DecodeTask(*v);
    }();
    // Each text is decoded over a sparse task and over a full one; over the full one, a field that
    // the text omits and the decoder forgets to reset shows up as a leftover.
    for (const std::string& before : {std::string(R"({"id":"none"})"), full}) {
      Task reused;
      ASSERT_TRUE(decoder.Decode(before, reused));
      Status got = decoder.Decode(text, reused);
      ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().Text() : want.error().Text());
      if (!want) {
        EXPECT_EQ(got.error().Text(), want.error().Text());
        continue;
      }
      EXPECT_TRUE(Identical(reused, *want)) << EncodeTask(reused) << "\n" << EncodeTask(*want);
      // Identical compares doubles with ==, which holds for 0.0 and -0.0, so the texts are
      // compared as well.
      EXPECT_EQ(EncodeTask(reused), EncodeTask(*want));
    }
  }
}

// What a task encodes to decodes to the same task and the same text again:
// the state file must read back as it was saved.
TEST(Task, EncodingReadsBackToTheSameText) {
  static const char* const kWires[] = {
      R"({"id":"t","estimate":{"value":-0.0,"who":"","confidence":-0}})",  // negative zeros
      R"({"id":"t","estimate":{"value":1e-7,"who":"x","confidence":1e21}})",
  };
  TaskDecoder decoder;
  for (const char* wire : kWires) {
    SCOPED_TRACE(wire);
    auto t = decoder.Decode(wire);
    ASSERT_TRUE(t) << t.error().Text();
    // The first encoding is compared with the second, not with wire, whose spelling need not be
    // the one the encoder picks.
    const std::string text = EncodeTask(*t);
    auto again = decoder.Decode(text);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(Identical(*again, *t));
    EXPECT_EQ(EncodeTask(*again), text);
  }
}

TEST(Task, IdenticalSeesZoneOffsets) {
  Task a;
  a.ID = "t";
  a.BlockedAt = Time::FromUnix(1'766'000'000, 0, 0);
  Task b = a;
  EXPECT_TRUE(Identical(a, b));
  b.BlockedAt = Time::FromUnix(1'766'000'000, 0, 3600);
  EXPECT_TRUE(a == b) << "the same instant";
  EXPECT_FALSE(Identical(a, b)) << "written differently";
  b = a;
  b.Lease = Lease{"w", Time::FromUnix(5, 0, 0)};
  // Same instant, offsets 0 and -3600, now in the lease: Until needs its own offset check besides
  // BlockedAt.
  a.Lease = Lease{"w", Time::FromUnix(5, 0, -3600)};
  EXPECT_FALSE(Identical(a, b));
  // With the leases alike again, Acceptance is the only difference left.
  a.Lease->Until = b.Lease->Until;
  b.Acceptance = {"x"};
  EXPECT_FALSE(Identical(a, b));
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
  // A schema_version of 0 is left out, whereas a missing payload is written as null.
  EXPECT_EQ(EncodeEvent(*bare),
            R"({"seq":1,"id":"","type":"TaskCompleted","task_id":"","version":0,"at":"0001-01-01T00:00:00Z","payload":null,"surface":""})");
  EXPECT_FALSE(DecodeEvent(R"({"seq":-1})"));
  EXPECT_FALSE(DecodeEvent(R"({"seq":"1"})"));
}

}  // namespace
}  // namespace velmora::domain
