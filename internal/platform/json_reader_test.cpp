/*
 * Checks how Reader copies the members of a parsed JSON object into typed C++ fields and how it
 * words a failure. Most tests go through Decode, which parses a text, runs one Reader over a
 * Record and returns the status from Done. Successful cases then compare the Record's fields, and
 * failing ones compare the exact error text. The last test drives a Reader directly, to check a
 * failure that the caller reports itself.
 */
#include "internal/platform/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json_scanner.h"

namespace velmora::json {
namespace {

// Every field kind the reader offers, with values that show whether a field
// was touched.
struct Record {
  std::string s = "keep";
  int64_t i = 7;
  uint64_t u = 8;
  double d = 9.5;
  bool b = true;
  std::vector<std::string> l = {"keep"};
  velmora::Time t = velmora::Time::FromUnix(5, 0);
  std::optional<velmora::Time> ot;
};

Status Decode(std::string_view text, Record& r) {
  auto v = Parse(text);
  if (!v) return velmora::Fail(v.error());
  Reader rd(*v);
  // The calls run in this order whatever the order in the text, so with two bad members the one
  // named first here is reported.
  rd.String("s", r.s).Int64("i", r.i).Uint64("u", r.u).Double("d", r.d).Bool("b", r.b);
  rd.StringList("l", r.l).Time("t", r.t).OptionalTime("ot", r.ot);
  return rd.Done();
}

TEST(ReaderTest, ReadsEachKind) {
  Record r;
  // Both integers sit at a limit of their type, the null inside the list reads as an empty string,
  // and the unknown member is ignored.
  ASSERT_TRUE(Decode(R"({"s":"x","i":-9223372036854775808,"u":18446744073709551615,"d":1,"b":false,
                        "l":["a",null,"c"],"t":"2026-12-20T04:54:25.5+01:00","ot":"0001-01-01T00:00:00Z",
                        "unknown":{"ignored":[1]}})",
                     r));
  EXPECT_EQ(r.s, "x");
  EXPECT_EQ(r.i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.d, 1.0);
  EXPECT_FALSE(r.b);
  EXPECT_EQ(r.l, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(r.t.RFC3339(), "2026-12-20T04:54:25.5+01:00");
  ASSERT_TRUE(r.ot.has_value());
  // A present zero time differs from an absent one: the optional holds a value, and that value is
  // the zero time.
  EXPECT_TRUE(r.ot->IsZero());

  Record d;
  ASSERT_TRUE(Decode(R"({"d":1e3,"i":5,"u":0})", d));
  EXPECT_EQ(d.d, 1000.0);
  EXPECT_EQ(d.i, 5);
  EXPECT_EQ(d.u, 0u);

  // Negative zero, written "-0", parses as the integer 0; every spelling
  // reads as zero, so that a record reads back as it was written.
  for (std::string_view text : {R"({"d":-0.0})", R"({"d":-0})", R"({"d":-0e5})"}) {
    SCOPED_TRACE(text);
    Record z;
    ASSERT_TRUE(Decode(text, z));
    EXPECT_EQ(z.d, 0.0);
    // -0.0 == 0.0 holds, so the comparison above would pass with the sign kept; the sign bit shows
    // that it was dropped.
    EXPECT_FALSE(std::signbit(z.d));
  }
}

TEST(ReaderTest, AbsentAndNullLeaveFieldsUntouched) {
  // A bare null counts as an object without members, while [] and true fail in TypeRules below.
  for (std::string_view text :
       {"{}", "null", R"({"s":null,"i":null,"u":null,"d":null,"b":null,"l":null,"t":null,"ot":null})"}) {
    SCOPED_TRACE(text);
    Record r;
    ASSERT_TRUE(Decode(text, r));
    EXPECT_EQ(r.s, "keep");
    EXPECT_EQ(r.i, 7);
    EXPECT_EQ(r.u, 8u);
    EXPECT_EQ(r.d, 9.5);
    EXPECT_TRUE(r.b);
    EXPECT_EQ(r.l, std::vector<std::string>{"keep"});
    EXPECT_EQ(r.t.UnixSeconds(), 5);
    EXPECT_FALSE(r.ot.has_value());
  }
}

TEST(ReaderTest, TypeRules) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The message for a number depends on how the parser stored it: 9223372036854775808 exceeds
  // int64_t but fits uint64_t, so it is out of range, while 18446744073709551616 is one past
  // uint64_t, is held as a floating-point value and so counts as non-integer. A bad list element
  // is named with its index, as in l[1].
  static const Case kCases[] = {
      {R"({"s":1})", R"(json: "s": want string, got number)"},
      {R"({"i":"1"})", R"(json: "i": want integer, got string)"},
      {R"({"i":1.0})", R"(json: "i": want integer, got non-integer number)"},
      {R"({"i":1e3})", R"(json: "i": want integer, got non-integer number)"},
      {R"({"i":9223372036854775808})", R"(json: "i": want integer, got out-of-range number)"},
      {R"({"u":"7"})", R"(json: "u": want unsigned integer, got string)"},
      {R"({"u":-1})", R"(json: "u": want unsigned integer, got negative number)"},
      {R"({"u":2.5})", R"(json: "u": want unsigned integer, got non-integer number)"},
      {R"({"u":18446744073709551616})", R"(json: "u": want unsigned integer, got non-integer number)"},
      {R"({"d":"1"})", R"(json: "d": want number, got string)"},
      {R"({"b":"true"})", R"(json: "b": want boolean, got string)"},
      {R"({"b":0})", R"(json: "b": want boolean, got number)"},
      {R"({"l":"a"})", R"(json: "l": want array, got string)"},
      {R"({"l":["a",1]})", R"(json: "l[1]": want string, got number)"},
      {R"({"t":5})", R"(json: "t": want string, got number)"},
      {R"({"t":"yesterday"})",
       R"(json: "t": parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"ot":"2026-02-30T00:00:00Z"})", R"(json: "ot": parsing time "2026-02-30T00:00:00Z": day out of range)"},
      {R"({"s":{}})", R"(json: "s": want string, got object)"},
      {R"({"s":[],"i":"x"})", R"(json: "s": want string, got array)"},  // the first failure wins
      {"[]", "json: want object, got array"},
      {"true", "json: want object, got boolean"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Record r;
    auto st = Decode(c.text, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

// The cause's leading "json: " is dropped when the key is put in front, so the prefix appears once
// in the text, yet IsError still finds the sentinel in the result.
TEST(ReaderTest, NestedFailureKeepsCauseAndPath) {
  const Error sentinel = Error::Sentinel("json: \"value\": want number, got string");
  Value v = Value::parse(R"({"estimate":{"value":"x"}})");
  Reader r(v);
  ASSERT_NE(r.Member("estimate"), nullptr);
  EXPECT_EQ(r.Member("missing"), nullptr);
  r.Fail("estimate", sentinel);
  std::string s = "untouched";
  r.String("estimate", s);  // skipped after the first failure
  EXPECT_EQ(s, "untouched");
  auto st = r.Done();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), R"(json: "estimate": "value": want number, got string)");
  EXPECT_TRUE(IsError(st.error(), sentinel));
}

}  // namespace
}  // namespace velmora::json
