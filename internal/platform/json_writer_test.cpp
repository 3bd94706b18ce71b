/*
 * Pins the JSON writer's output to exact bytes. Tables of inputs and expected text drive Encode
 * and EscapeWire one case at a time, with the case name traced so a failure says which row broke.
 * Two further tests compare results instead: EscapeWire over a library dump must equal Encode, and
 * long strings must equal a simple reference encoder.
 */
#include "internal/platform/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::json {
namespace {

TEST(EncodeTest, ExactBytes) {
  struct Case {
    const char* name;
    Object value;
    std::string_view want;
  };
  // Neither the outer keys (z, a, m, l) nor the inner ones (y, b) are in ascending order, so a
  // writer that sorted them would fail the first case.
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

TEST(EncodeTest, PlainValueSortsKeysByByte) {
  Value v;
  v["b"] = 1;
  v["B"] = 2;
  v["\u00e9"] = 3;
  // Added last yet expected second: the bytes order as B (0x42), a (0x61), b (0x62), then é (0xc3
  // first).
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
  // Keep floats and invalid UTF-8 out of this value: dump writes 1.0 where Encode writes 1, and by
  // default throws on invalid bytes.
  Object v = {{"s", "<\b\f\x01\u2028\u00e9&>\"\\/"}, {"n", Object::array({1, -2, true, nullptr})}};
  EXPECT_EQ(EscapeWire(v.dump()), Encode(v));
}

// Strings long enough for the sixteen-byte scan, with each byte that needs
// care at every offset, against a byte-at-a-time reference.
TEST(EncodeTest, LongStringsEscapeAtEveryOffset) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    // Unsigned, since as a negative char 0x80 would pass the c < 0x20 test.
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
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '<', '>', '&', '\x80', '\xff'}) {
    // Three blocks of sixteen, so each special byte lands on both sides of the block edges.
    for (size_t at = 0; at < 48; ++at) {
      std::string s(48, 'a');
      s[at] = special;
      SCOPED_TRACE(testing::Message() << int(static_cast<unsigned char>(special)) << " at " << at);
      EXPECT_EQ(Encode(Value(s)), reference(s));
    }
  }
  // Valid multi-byte text and U+2028 past the first sixteen bytes.
  EXPECT_EQ(Encode(Value(std::string(20, 'x') + "\u00e9\u2028")), "\"" + std::string(20, 'x') + "\u00e9\\u2028\"");
}

}  // namespace
}  // namespace velmora::json
