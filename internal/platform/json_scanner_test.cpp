/*
 * Checks the scanner's functions against fixed texts: where a value ends, which error a broken
 * text gives, how deep containers may nest, and which spans the raw readers return. Expected
 * errors are mostly compared word for word, so a change of wording in the scanner breaks these
 * tests. The parse tests go one step further and compare decoded values, which also covers the
 * repair step and the strict parser.
 */
#include "internal/platform/json_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/text.h"

namespace velmora::json {
namespace {

TEST(ValueEndTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string_view text;
    size_t pos;
    size_t want;
  };
  // Ends count from the start of the text, not from pos: [1] read from offset 2 ends at 6, with
  // the space before it skipped. 0123 ends at 1 because a leading zero is a whole number by
  // itself, and brackets inside strings, as in the key a\"}, close nothing. The byte ff in the
  // last case passes, since ValueEnd does not check UTF-8.
  static const Case kCases[] = {
      {"123abc", 0, 3},
      {"0123", 0, 1},
      {"-0.5e+3]", 0, 7},
      {"true false", 0, 4},
      {"null", 0, 4},
      {"[]", 0, 2},
      {"{}x", 0, 2},
      {R"("a\"b" x)", 0, 6},
      {R"("\u00e9\n\/")", 0, 12},
      {R"(  {"a":[1,2,{"b":null}]} trailing)", 0, 24},
      {R"({"a\"}":"]"}, 1)", 0, 12},
      {"{ \"a\" : [ 1 , { } ] }\n", 0, 21},
      {"xx [1] yy", 2, 6},
      {"\"\xff\"", 0, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Quote(c.text));
    auto end = ValueEnd(c.text, c.pos);
    ASSERT_TRUE(end.has_value()) << end.error().Text();
    EXPECT_EQ(*end, c.want);
  }
}

TEST(ValueEndTest, RejectsBrokenText) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  static const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {" \n ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("abc\)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Quote(c.text));
    auto end = ValueEnd(c.text);
    ASSERT_FALSE(end.has_value()) << *end;
    EXPECT_EQ(end.error().Text(), c.want);
  }
}

TEST(ValueEndTest, LimitsNesting) {
  for (const char* open : {"[", "{\"k\":"}) {
    SCOPED_TRACE(open);
    const std::string close = open[0] == '[' ? "]" : "}";
    std::string ok, deep;
    // Written as a number rather than as kMaxDepth, so a change of the limit shows up here. ok
    // holds 512 nested containers, exactly the limit.
    for (int i = 0; i < 512; ++i) ok += open;
    ok += "0";
    for (int i = 0; i < 512; ++i) ok += close;
    EXPECT_TRUE(ValueEnd(ok).has_value());
    EXPECT_TRUE(Parse(ok).has_value());

    // One more container makes 513. ParseFirst and RawMembers scan the text before they do
    // anything else with it, so they fail as well.
    deep = std::string(open) + ok + close;
    auto end = ValueEnd(deep);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Text(), "exceeded max depth");
    EXPECT_FALSE(ParseFirst(deep).has_value());
    EXPECT_FALSE(RawMembers(deep).has_value());
  }
  // Hostile input fails quickly instead of exhausting the stack.
  EXPECT_FALSE(ParseFirst(std::string(1'000'000, '[')).has_value());
}

// Strings are skipped eight bytes at a time: a byte that must be looked at
// is found wherever it stands in a word, and its neighbours in the byte
// order ('!' and '#' beside '"', '[' and ']' beside '\\') never stop it.
TEST(SkipPlainStringTest, StopsAtTheFirstByteToLookAtWhereverItStands) {
  // 30 bytes long: from 0 that is three words of eight and a tail of six, so each stop byte below
  // is tried in both loops of SkipPlainString. 7f is the highest byte that counts as plain.
  const std::string plain = "ab !#[]~\x7f cd ef gh ij kl mn op";
  EXPECT_EQ(SkipPlainString(plain, 0), plain.size());
  EXPECT_EQ(SkipPlainString(plain, 5), plain.size());
  // The quote, the backslash and both ends of each range that stops the search: 00 to 1f and 80 to
  // ff.
  for (char stop : {'"', '\\', '\x00', '\x1f', '\x80', '\xff'}) {
    for (size_t at = 0; at < plain.size(); ++at) {
      std::string text = plain;
      text[at] = stop;
      SCOPED_TRACE(Quote(text));
      EXPECT_EQ(SkipPlainString(text, 0), at);
      EXPECT_EQ(SkipPlainString(text, at), at);
      if (at + 1 < text.size()) {
        EXPECT_EQ(SkipPlainString(text, at + 1), text.size());
      }
    }
  }
}

TEST(ParseTest, FirstValueAndWholeText) {
  auto first = ParseFirst(R"( {"a":1} {"b":2})");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, Value({{"a", 1}}));
  auto number = ParseFirst("17\n");
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(*number, Value(17));
  EXPECT_FALSE(ParseFirst(R"({"a":)").has_value());

  auto whole = Parse(" [1, \"x\"]\n");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, Value::array({1, "x"}));
  auto trailing = Parse(R"({"a":1} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().Text(), "invalid character 'x' after top-level value");

  // Numbers the library cannot hold are errors, not exceptions.
  auto huge = Parse("1e400");
  ASSERT_FALSE(huge.has_value());
  // The scanner accepts 1e400 as a well-formed number; the failure comes from the strict parser,
  // and ParseScanned adds this prefix.
  EXPECT_TRUE(huge.error().Text().starts_with("json: ")) << huge.error().Text();
}

TEST(ParseTest, RepairsStringsLikeGo) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
  };
  static const Case kCases[] = {
      {"invalid byte", "\"a\xff" "b\"", "a\uFFFDb"},
      {"truncated sequence", "\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"surrogate pair", R"("\ud83d\ude00")", "\U0001F600"},
      {"lone high surrogate", R"("\ud800x")", "\uFFFDx"},
      {"high then non-low", R"("\ud800\u0041")", "\uFFFDA"},
      {"lone low surrogate", R"("\udc00")", "\uFFFD"},
      {"escapes untouched", R"("\\ud800\"")", "\\ud800\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(v->get<std::string>(), c.want);
  }
}

TEST(RawMembersTest, ExactSpans) {
  const std::string_view text =
      R"( { "a" : 1 , "b":{"c":[1, 2]}, "e\u0073c\"":"x\"y" ,"n":null, "a":[3] } )";
  auto members = RawMembers(text);
  ASSERT_TRUE(members.has_value()) << members.error().Text();
  using M = std::vector<std::pair<std::string, std::string_view>>;
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(*members, (M{{"a", "[3]"}, {"b", R"({"c":[1, 2]})"}, {"esc\"", R"("x\"y")"}, {"n", "null"}}));

  for (std::string_view empty : {"null", " {} ", "{\n}"}) {
    auto none = RawMembers(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty());
  }
  auto array = RawMembers("[1]");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().Text(), "json: want object, got array");
  // Fails in the check of the whole text, before a member is collected.
  EXPECT_FALSE(RawMembers(R"({"a":})").has_value());
  EXPECT_FALSE(RawMembers("{} x").has_value());
}

TEST(RawElementsTest, ExactSpans) {
  // Commas inside a string or a nested array do not split an element.
  auto elements = RawElements(R"([ 1 , "a,b" ,[2,3], {"x":null},null])");
  ASSERT_TRUE(elements.has_value()) << elements.error().Text();
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", R"("a,b")", "[2,3]", R"({"x":null})", "null"}));
  for (std::string_view empty : {"null", "[]", " [ ] "}) {
    auto none = RawElements(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty());
  }
  auto object = RawElements("{}");
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(object.error().Text(), "json: want array, got object");
  EXPECT_FALSE(RawElements("[1,").has_value());
}

}  // namespace
}  // namespace velmora::json
