/*
 * Pins the exact bytes and error texts of the JSON layer: writing with Encode and EscapeWire,
 * scanning text with ValueEnd, RawMembers, RawElements and ArrayStream, parsing with Parse and
 * ParseFirst, and typed reading with Reader. Many tests walk a table and label the current row
 * with SCOPED_TRACE, so a failure inside the loop can be placed. Others hold one path against
 * another, such as EscapeWire against Encode and ArrayStream against RawElements. Two helpers wrap
 * calls that need an order: Stream feeds the pieces and then calls Finish, and Decode reads the
 * fields and then calls Done.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <limits>

#include "internal/platform/text.h"

namespace velmora::json {
namespace {

TEST(EncodeTest, ExactBytes) {
  struct Case {
    const char* name;
    Object value;
    std::string_view want;
  };
  // The keys are set in neither ascending nor descending order, so an encoder that sorted them
  // would give different bytes.
  Object nested;
  nested["z"] = 1;
  nested["a"] = Object{{"y", nullptr}, {"b", Object::array({true, false})}};
  nested["m"] = Object::object();
  nested["l"] = Object::array();
  const Case kCases[] = {
      {"insertion order kept", nested, R"({"z":1,"a":{"y":null,"b":[true,false]},"m":{},"l":[]})"},
      {"html characters", "<a href=\"/x\">&</a>", R"("\u003ca href=\"/x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", "\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"kept as is", "\x7f/\u00e9\U0001F600\uFFFD", "\"\x7f/\u00e9\U0001F600\uFFFD\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"invalid key", Object{{"k\xff", 1}}, R"({"k\ufffd":1})"},
      {"integers", Object::array({-5, 0, std::numeric_limits<int64_t>::min(),
                                  std::numeric_limits<uint64_t>::max()}),
       "[-5,0,-9223372036854775808,18446744073709551615]"},
      {"floats", Object::array({1.0, 0.5, 0.75, -0.0, 1e20, 123456789012345678901.0, 0.000001, 1e21,
                                1e-7, 1.5e-10, 1e100, 5e-324}),
       "[1,0.5,0.75,-0,100000000000000000000,123456789012345680000,0.000001,1e+21,1e-7,1.5e-10,1e+100,"
       "5e-324]"},
      {"non-finite", Object::array({std::nan(""), std::numeric_limits<double>::infinity()}), "[null,null]"},
      {"empty list or null", Object{{"a", StringListOrNull({})}, {"b", StringListOrNull({"x"})}},
       R"({"a":null,"b":["x"]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value), c.want);
  }
}

// Value sorts its keys by their bytes, whatever the order of setting: B is 0x42, a is 0x61, b is
// 0x62, and the accented letter comes last because its UTF-8 form starts with 0xC3.
TEST(EncodeTest, PlainValueSortsKeysByByte) {
  Value v;
  v["b"] = 1;
  v["B"] = 2;
  v["\u00e9"] = 3;
  v["a"] = Value::array({"<"});
  EXPECT_EQ(Encode(v), "{\"B\":2,\"a\":[\"\\u003c\"],\"b\":1,\"\u00e9\":3}");
}

TEST(EscapeWireTest, FixesUpCompactText) {
  struct Case {
    const char* name;
    std::string_view in, want;
  };
  static const Case kCases[] = {
      {"short escapes", R"({"a":"\b\f\n"})", R"({"a":"\u0008\u000c\n"})"},
      {"escaped backslash before b", R"("\\b\\f")", R"("\\b\\f")"},
      {"html", R"(["<>&"])", R"(["\u003c\u003e\u0026"])"},
      {"separators", "\"\u2028\u2029\"", R"("\u2028\u2029")"},
      {"invalid byte", "\"\xff\"", R"("\ufffd")"},
      {"replacement char kept", "\"\uFFFD\"", "\"\uFFFD\""},
      {"raw control in string", "\"a\tb\"", R"("a\u0009b")"},
      {"white space outside strings", "{\n\t\"a\": 1\r\n}", "{\n\t\"a\": 1\r\n}"},
      {"escaped quote stays in string", "[\"\\\"\t\",\t1]", "[\"\\\"\\u0009\",\t1]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeWire(c.in), c.want);
  }
}

TEST(EscapeWireTest, AgreesWithEncodeOverLibraryDump) {
  // The library's dump writes \b and \f in short form and leaves <, >, & and U+2028 raw, so each
  // of these needs rewriting to match Encode. The sample is valid UTF-8 because dump throws on
  // anything else.
  Object v = {{"s", "<\b\f\x01\u2028\u00e9&>\"\\/"}, {"n", Object::array({1, -2, true, nullptr})}};
  EXPECT_EQ(EscapeWire(v.dump()), Encode(v));
}

TEST(ValueEndTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string_view text;
    size_t pos;
    size_t want;
  };
  // The result is an index into the whole text, one past the value, even when the scan starts
  // later: "xx [1] yy" from 2 skips the space and gives 6. "0123" ends at 1 because no digit may
  // follow a leading zero. Brackets inside strings do not count, and an invalid UTF-8 byte in a
  // string does not stop the scan.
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
    // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
    ASSERT_TRUE(end.has_value()) << end.error().Text();
    EXPECT_EQ(*end, c.want);
  }
}

TEST(ValueEndTest, RejectsBrokenText) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Text that stops too early and text with a wrong byte get different errors: "tru" could still
  // become true and reports the end of input, while "trux" names the x and the letter expected. A
  // number that stops after its sign, point or exponent mark also counts as cut short.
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
    // If broken text is accepted, the message shows the end that was found.
    ASSERT_FALSE(end.has_value()) << *end;
    EXPECT_EQ(end.error().Text(), c.want);
  }
}

// The limit is 512 open arrays or objects; the number inside them does not count as a level.
TEST(ValueEndTest, LimitsNesting) {
  for (const char* open : {"[", "{\"k\":"}) {
    SCOPED_TRACE(open);
    // The closing text follows from the first character, since an object level opens with a key as
    // well as a brace.
    const std::string close = open[0] == '[' ? "]" : "}";
    std::string ok, deep;
    for (int i = 0; i < 512; ++i) ok += open;
    ok += "0";
    for (int i = 0; i < 512; ++i) ok += close;
    EXPECT_TRUE(ValueEnd(ok).has_value());
    EXPECT_TRUE(Parse(ok).has_value());

    // One more level around the accepted text makes 513, the smallest depth that must fail.
    deep = std::string(open) + ok + close;
    auto end = ValueEnd(deep);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Text(), "exceeded max depth");
    EXPECT_FALSE(ParseFirst(deep).has_value());
    // RawMembers refuses a top-level array of any depth, so the object round is the one that
    // exercises its limit.
    EXPECT_FALSE(RawMembers(deep).has_value());
  }
  // Hostile input fails quickly instead of exhausting the stack.
  EXPECT_FALSE(ParseFirst(std::string(1'000'000, '[')).has_value());
}

TEST(ParseTest, FirstValueAndWholeText) {
  // ParseFirst stops after the first value and ignores what follows; Parse, further down, allows
  // only white space there.
  auto first = ParseFirst(R"( {"a":1} {"b":2})");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // A braced list of pairs that each start with a string becomes an object in nlohmann's library,
  // so this is {"a":1} and not an array.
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
  // 1e400 is valid JSON grammar but lies beyond the largest double, about 1.8e308. Only the prefix
  // of the error is pinned.
  ASSERT_FALSE(huge.has_value());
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

  // A top-level null counts as an object without members; an array is an error.
  for (std::string_view empty : {"null", " {} ", "{\n}"}) {
    auto none = RawMembers(empty);
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty());
  }
  auto array = RawMembers("[1]");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().Text(), "json: want object, got array");
  // A missing value and text after the closing brace both fail the whole call.
  EXPECT_FALSE(RawMembers(R"({"a":})").has_value());
  EXPECT_FALSE(RawMembers("{} x").has_value());
}

TEST(RawElementsTest, ExactSpans) {
  // The comma inside "a,b" does not split it, and white space around an element is not part of its
  // span.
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

// Strings long enough for the sixteen-byte scan, with each byte that needs
// care at every offset, against a byte-at-a-time reference.
TEST(EncodeTest, LongStringsEscapeAtEveryOffset) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      static const char kHex[] = "0123456789abcdef";
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (c >= 0x80) {
        out += "\\ufffd";  // a lone byte is never valid UTF-8
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // 0x1f is the last control byte, just under the scan's 0x20 bound; 0x80 and 0xff are the two
  // ends of the non-ASCII range, which is negative in a signed comparison.
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '<', '>', '&', '\x80', '\xff'}) {
    // 48 bytes are three blocks of sixteen, so the special byte visits every position of a first,
    // a middle and a last block.
    for (size_t at = 0; at < 48; ++at) {
      std::string s(48, 'a');
      s[at] = special;
      // The cast prints the byte as a number from 0 to 255; a plain char could be unprintable or
      // negative.
      SCOPED_TRACE(testing::Message() << int(static_cast<unsigned char>(special)) << " at " << at);
      EXPECT_EQ(Encode(Value(s)), reference(s));
    }
  }
  // Valid multi-byte text and U+2028 past the first sixteen bytes.
  EXPECT_EQ(Encode(Value(std::string(20, 'x') + "\u00e9\u2028")), "\"" + std::string(20, 'x') + "\u00e9\\u2028\"");
}

// The elements ArrayStream finds, fed in pieces of the given size.
Result<std::vector<std::string>> Stream(std::string_view text, size_t piece, size_t max_element = 1 << 20) {
  ArrayStream stream(max_element);
  std::vector<std::string> out;
  // The piece size must not be zero, or the loop would not advance. substr shortens the last
  // piece, and empty text goes straight to Finish.
  for (size_t at = 0; at < text.size(); at += piece) {
    VELMORA_TRY(stream.Feed(text.substr(at, piece), [&out](std::string_view e) -> Status {
      // Each element is copied out, so nothing depends on the view after the callback returns.
      out.emplace_back(e);
      return Ok();
    }));
  }
  // Feed cannot know whether more text is coming, so an array that was cut short can be refused
  // only here.
  VELMORA_TRY(stream.Finish());
  return out;
}

// Random arrays of objects, strings, numbers and literals, with quotes,
// backslash runs and brackets inside strings and elements longer than the
// 64-byte blocks: every way of cutting them gives RawElements' spans.
TEST(ArrayStreamTest, SplitsLikeRawElementsWhereverThePiecesEnd) {
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(20261220);
  // Gives 0 to n - 1; n must be above zero because it is the divisor.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto random_string = [&]() {
    // Each entry is a whole character or a whole escape, so any sequence of them is a valid string
    // body and none leaves a lone backslash that would swallow the closing quote.
    static const std::vector<std::string> kBits = {"a", "\\\"", "\\\\", "\\\\\\\"", "{", "}", "[", "]",
                                                   ",", " ", "\\n", "\\u00e9", "\xc3\xa9", "\\/"};
    std::string s = "\"";
    for (int n = pick(90); n > 0; --n) s += kBits[static_cast<size_t>(pick(static_cast<int>(kBits.size())))];
    return s + "\"";
  };
  // A std::function because the lambda calls itself by name.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 3 only the four scalar cases can be picked, which ends the recursion: a value at
    // depth 3 may be a container, but its children at depth 4 may not.
    switch (depth > 3 ? pick(4) : pick(7)) {
      case 0: return random_string();
      case 1: return std::to_string(pick(100000) - 50000);
      case 2: return pick(2) ? "true" : "null";
      case 3: return "-1.5e3";
      case 4:
      case 5: {
        std::string o = "{";
        // n counts down, so the comma follows every member but the last.
        for (int n = pick(5); n > 0; --n) o += random_string() + ":" + value(depth + 1) + (n > 1 ? "," : "");
        return o + "}";
      }
      default: {
        std::string a = "[";
        for (int n = pick(5); n > 0; --n) a += value(depth + 1) + (n > 1 ? " , " : "");
        return a + "]";
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::string text = "[";
    for (int n = pick(12); n > 0; --n) text += (pick(2) ? "\n " : "") + value(0) + (n > 1 ? "," : "");
    text += "] trailing text is not read";
    // No generated string contains the word trailing, so the first match is the array's own
    // closing bracket; adding 1 keeps it.
    const std::string array = text.substr(0, text.find("] trailing") + 1);
    auto want = RawElements(array);
    ASSERT_TRUE(want) << want.error().Text() << "\n" << text;
    // Size 1 cuts at every byte. 63, 64 and 65 fall just short of, on and just past a block, so
    // the cuts drift through the blocks by one byte per piece.
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(200), text.size()}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", pieces of " << piece << ": " << text);
      auto got = Stream(text, piece);
      ASSERT_TRUE(got) << got.error().Text();
      // The sizes must agree before the loop indexes both lists.
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], (*want)[i]);
    }
  }
}

TEST(ArrayStreamTest, PunctuationBoundsAndOtherValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when it reads
    size_t elements = 0;
  };
  // The text after a closed array is broken on purpose and must not matter. The two long elements
  // take 42 and 108 bytes against a bound of 32; the other elements stay under it.
  const Case kCases[] = {
      {"empty array", " [ ] ", "", 0},
      {"after the array", R"([{"a":1}] {"b":)", "", 1},
      {"missing comma", R"([{"a":1} {"b":2}])", "invalid character '{' after array element"},
      {"trailing comma", R"([1,])", "invalid character ']' looking for beginning of value"},
      {"cut short", R"([{"a":"x)", "unexpected end of JSON input"},
      {"cut after a comma", R"([1,)", "unexpected end of JSON input"},
      {"element over the bound", "[\"" + std::string(40, 'x') + "\"]", "json: an array element of more than 32 bytes"},
      {"element over the bound across pieces", "[{\"a\":\"" + std::string(100, 'x') + "\"}]",
       "json: an array element of more than 32 bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t(1), size_t(16), c.text.size()}) {
      auto got = Stream(c.text, piece, 32);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->size(), c.elements);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Text(), c.error);
      }
    }
  }
  // Text that is not an array is kept whole for its reader.
  for (std::string text : {"null", R"( {"a":[1]} )", ""}) {
    ArrayStream stream(64);
    // The callback fails if it is ever called, so a successful Feed shows that no element was
    // delivered.
    ASSERT_TRUE(stream.Feed(text, [](std::string_view) -> Status { return Fail("no elements here"); }));
    ASSERT_TRUE(stream.Finish());
    EXPECT_TRUE(stream.not_array());
    // Both sides are trimmed, so the test does not settle whether surrounding white space is kept.
    EXPECT_EQ(TrimSpace(stream.text()), TrimSpace(text));
  }
}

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
  // Starts empty, so a time that was read can be told from none even when it is the zero time.
  std::optional<velmora::Time> ot;
};

Status Decode(std::string_view text, Record& r) {
  auto v = Parse(text);
  if (!v) return velmora::Fail(v.error());
  Reader rd(*v);
  // After the first failure the later calls are skipped, and Done returns that first error, so the
  // order of the fields here decides which of several errors is reported.
  rd.String("s", r.s).Int64("i", r.i).Uint64("u", r.u).Double("d", r.d).Bool("b", r.b);
  rd.StringList("l", r.l).Time("t", r.t).OptionalTime("ot", r.ot);
  return rd.Done();
}

TEST(ReaderTest, ReadsEachKind) {
  Record r;
  // The integers are the lowest int64 and the highest uint64, the double is written as a whole
  // number, the list holds a null that reads as "", and the unknown member is ignored.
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
  EXPECT_TRUE(r.ot->IsZero());

  Record d;
  // 1e3 is fine for a double though TypeRules refuses it for an integer. The library stores a
  // parsed 5 as unsigned, so Int64 has to accept that kind too.
  ASSERT_TRUE(Decode(R"({"d":1e3,"i":5,"u":0})", d));
  EXPECT_EQ(d.d, 1000.0);
  EXPECT_EQ(d.i, 5);
  EXPECT_EQ(d.u, 0u);
}

TEST(ReaderTest, AbsentAndNullLeaveFieldsUntouched) {
  // A document that is null as a whole reads like an empty object, and a null member reads like an
  // absent one.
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
  // Integers are judged by notation, so 1.0 and 1e3 are refused although their values are whole.
  // 9223372036854775808 is 2^63, one above the int64 range but still held as unsigned, hence out
  // of range. 18446744073709551616 is 2^64, which the library can hold only as a double, hence
  // non-integer. A bad list element is named with its index, as in l[1].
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

TEST(ReaderTest, NestedFailureKeepsCauseAndPath) {
  const Error sentinel = Error::Sentinel("json: \"value\": want number, got string");
  Value v = Value::parse(R"({"estimate":{"value":"x"}})");
  Reader r(v);
  ASSERT_NE(r.Member("estimate"), nullptr);
  // Looking up a missing member is not a failure; otherwise it would be the first one and Done
  // would report it instead of estimate.
  EXPECT_EQ(r.Member("missing"), nullptr);
  r.Fail("estimate", sentinel);
  std::string s = "untouched";
  r.String("estimate", s);  // skipped after the first failure
  EXPECT_EQ(s, "untouched");
  auto st = r.Done();
  ASSERT_FALSE(st.has_value());
  // The inner error's "json: " prefix is dropped when the key is put in front, so it appears once;
  // the cause can still be found with IsError.
  EXPECT_EQ(st.error().Text(), R"(json: "estimate": "value": want number, got string)");
  EXPECT_TRUE(IsError(st.error(), sentinel));
}

// Signed, unsigned and floating numbers are three storage kinds in the library but share one name.
TEST(JsonTest, TypeNames) {
  EXPECT_STREQ(TypeName(Value()), "null");
  EXPECT_STREQ(TypeName(Value(true)), "boolean");
  EXPECT_STREQ(TypeName(Value(1)), "number");
  EXPECT_STREQ(TypeName(Value(1u)), "number");
  EXPECT_STREQ(TypeName(Value(1.5)), "number");
  EXPECT_STREQ(TypeName(Value("x")), "string");
  EXPECT_STREQ(TypeName(Value::array()), "array");
  EXPECT_STREQ(TypeName(Value::object()), "object");
}

}  // namespace
}  // namespace velmora::json
