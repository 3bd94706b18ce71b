#include "internal/platform/simdjson_read.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::json {
namespace {

using simdjson::dom::element;

// The document's root as a Node; the parser must outlive what it gives.
Node Root(simdjson::dom::parser& parser, std::string_view text) {
  element doc;
  EXPECT_EQ(parser.parse(text.data(), text.size()).get(doc), simdjson::SUCCESS) << text;
  Node n;
  EXPECT_TRUE(ReadNode(doc, n)) << text;
  return n;
}

// Every reader against every kind of member, so that a reader that takes
// another's type (or refuses its own) shows. Absent and null read as "not
// there": true, and the value it would set is left alone.
TEST(SimdjsonReadTest, EachReaderTakesOnlyItsType) {
  struct Case {
    const char* member;  // the text of "v", or nullptr for no member
    bool string, int64, boolean, node;
  };
  static const Case kCases[] = {
      {nullptr, true, true, true, true},
      {"null", true, true, true, true},
      {R"("x")", true, false, false, false},
      {"-12", false, true, false, false},
      {"9223372036854775807", false, true, false, false},
      {"9223372036854775808", false, false, false, false},
      {"1.0", false, false, false, false},
      {"1e3", false, false, false, false},
      {"true", false, false, true, false},
      {"{}", false, false, false, true},
      {"[]", false, false, false, false},
  };
  for (const auto& c : kCases) {
    const std::string text = c.member == nullptr ? "{}" : std::string(R"({"v":)") + c.member + "}";
    SCOPED_TRACE(text);
    simdjson::dom::parser parser;
    const Node n = Root(parser, text);
    std::string_view s = "keep";
    int64_t i = 7;
    std::optional<int64_t> oi;
    bool b = false;
    Node node;
    EXPECT_EQ(GetString(n, "v", s), c.string);
    EXPECT_EQ(GetInt64(n, "v", i), c.int64);
    EXPECT_EQ(GetInt64(n, "v", oi), c.int64);
    EXPECT_EQ(GetBool(n, "v", b), c.boolean);
    EXPECT_EQ(GetNode(n, "v", node), c.node);
    const bool there = c.member != nullptr && std::string_view(c.member) != "null";
    // Set only where the member is there and of the reader's type.
    EXPECT_EQ(s != "keep", there && c.string);
    EXPECT_EQ(i != 7, there && c.int64);
    EXPECT_EQ(oi.has_value(), there && c.int64);
    EXPECT_EQ(b, there && c.boolean);
    EXPECT_EQ(node.has_value(), there && c.node);
  }
}

TEST(SimdjsonReadTest, ValuesAndLookups) {
  simdjson::dom::parser parser;
  const Node n = Root(parser, R"({"s":"a","s":"b","i":-3,"t":true,"o":{"k":1},"n":null,"r":null,"r":2})");
  std::string_view s;
  ASSERT_TRUE(GetString(n, "s", s));
  EXPECT_EQ(s, "b");  // the last, as decoding reads a repeated key
  ASSERT_TRUE(GetString(n, "s", s, Repeated::kFirst));
  EXPECT_EQ(s, "a");
  int64_t i = 0;
  ASSERT_TRUE(GetInt64(n, "i", i));
  EXPECT_EQ(i, -3);
  bool t = false;
  ASSERT_TRUE(GetBool(n, "t", t));
  EXPECT_TRUE(t);
  Node o;
  ASSERT_TRUE(GetNode(n, "o", o));
  ASSERT_TRUE(GetInt64(o, "k", i));
  EXPECT_EQ(i, 1);

  EXPECT_FALSE(Member(n, "n").has_value());
  EXPECT_FALSE(Member(n, "absent").has_value());
  // A null first occurrence is null for the first, not a reason to look further.
  EXPECT_FALSE(Member(n, "r", Repeated::kFirst).has_value());
  ASSERT_TRUE(Member(n, "r").has_value());
  // Lookups through nothing find nothing.
  Node nothing;
  ASSERT_TRUE(GetNode(n, "n", nothing));
  EXPECT_FALSE(nothing.has_value());
  EXPECT_FALSE(Member(nothing, "s").has_value());
  EXPECT_TRUE(GetString(nothing, "s", s));

  // The root: an object or null, nothing else.
  element doc;
  Node root;
  ASSERT_EQ(parser.parse(std::string_view("null")).get(doc), simdjson::SUCCESS);
  EXPECT_TRUE(ReadNode(doc, root));
  EXPECT_FALSE(root.has_value());
  ASSERT_EQ(parser.parse(std::string_view("[1]")).get(doc), simdjson::SUCCESS);
  EXPECT_FALSE(ReadNode(doc, root));
}

TEST(SimdjsonReadTest, StringListsAndTimes) {
  simdjson::dom::parser parser;
  const Node n = Root(parser, R"({"l":["a",null,"c"],"bad":["a",1],"t":"2024-05-06T07:08:09Z","nt":"yesterday"})");
  std::vector<std::string> list = {"old", "old", "old", "old"};
  ASSERT_TRUE(ReadStringList(*Member(n, "l"), list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(ReadStringList(*Member(n, "bad"), list));
  EXPECT_FALSE(ReadStringList(*Member(n, "t"), list));

  Time t;
  ASSERT_TRUE(ReadTime(*Member(n, "t"), t));
  EXPECT_EQ(t, *Time::ParseRFC3339("2024-05-06T07:08:09Z"));
  Time kept = Time::FromUnix(5, 0);
  EXPECT_FALSE(ReadTime(*Member(n, "nt"), kept));
  EXPECT_FALSE(ReadTime(*Member(n, "l"), kept));
  EXPECT_EQ(kept, Time::FromUnix(5, 0));

  std::string s = "keep";
  EXPECT_FALSE(ReadString(*Member(n, "l"), s));
  EXPECT_EQ(s, "keep");
  ASSERT_TRUE(ReadString(*Member(n, "t"), s));
  EXPECT_EQ(s, "2024-05-06T07:08:09Z");
}

}  // namespace
}  // namespace velmora::json
