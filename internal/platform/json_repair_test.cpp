/*
 * Checks that RepairText replaces bytes outside valid UTF-8 and escapes of unpaired surrogates,
 * and leaves other text as it is. A table pins single cases, a second test covers the overload
 * that fills a caller's buffer, and a third moves bad bytes through a text.
 */
#include "internal/platform/json_repair.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/text.h"

namespace velmora::json {
namespace {

TEST(RepairTextTest, ReplacesWhatGoReadsAsReplacement) {
  struct Case {
    const char* name;
    std::string_view in, want;
  };
  // A broken sequence gives one replacement per byte, so e2 82 becomes two and the encoded
  // surrogate ed a0 80 becomes three. The literal "\xff" "b" is split because a hex escape in C++
  // takes all hex digits that follow, b included.
  static const Case kCases[] = {
      {"valid text unchanged", "{\"a\":\"\u00e9\U0001F600\\n\\u0041\"}", "{\"a\":\"\u00e9\U0001F600\\n\\u0041\"}"},
      {"invalid byte", "\"a\xff" "b\"", "\"a\uFFFDb\""},
      {"truncated sequence", "\"\xe2\x82\"", "\"\uFFFD\uFFFD\""},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\"\uFFFD\uFFFD\uFFFD\""},
      {"replacement character kept", "\"\uFFFD\"", "\"\uFFFD\""},
      {"surrogate pair kept", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"upper-case pair kept", R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},
      {"lone high", R"("\ud800x")", R"("\ufffdx")"},
      {"high then high", R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {"high then non-surrogate", R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {"high then short escape", R"("\ud800\udc0")", R"("\ufffd\udc0")"},
      {"high at the end", R"(\ud800)", R"(\ufffd)"},
      {"lone low", R"("\udc00")", R"("\ufffd")"},
      {"low then high", R"("\udc00\ud800")", R"("\ufffd\ufffd")"},
      {"escaped backslash is no escape", R"("\\ud800")", R"("\\ud800")"},
      {"three backslashes", R"("\\\ud800")", R"("\\\ufffd")"},
      {"escaped quote", R"("\"\ud800")", R"("\"\ufffd")"},
      {"not hexadecimal", R"("\ud8g0")", R"("\ud8g0")"},
      {"short surrogate escape", R"("\ud80)", R"("\ud80)"},
      {"backslash at the end", "\"a\\", "\"a\\"},
      {"outside strings too", "[\xff,\\udc00]", "[\uFFFD,\\ufffd]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepairText(c.in), c.want);
  }
}

TEST(RepairTextTest, BufferIsClearedAndReused) {
  std::string out = "left over";
  RepairText("\"\xff\"", out);
  EXPECT_EQ(out, "\"\uFFFD\"");
  // Empty input must still clear the buffer, or the previous result would remain.
  RepairText("", out);
  EXPECT_EQ(out, "");
}

// Whatever the input, the output is valid UTF-8: what the parsers refuse
// is gone, at every offset of a long text.
TEST(RepairTextTest, OutputIsValidUTF8) {
  // Two continuation bytes, two bytes that UTF-8 never uses (c0 and ff), and the lead bytes of a
  // three-byte and a four-byte sequence, left incomplete by what follows.
  for (char bad : {'\x80', '\xbf', '\xc0', '\xe2', '\xf0', '\xff'}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string s(40, 'a');
      s[at] = bad;
      SCOPED_TRACE(testing::Message() << int(static_cast<unsigned char>(bad)) << " at " << at);
      EXPECT_TRUE(IsValidUTF8(RepairText(s)));
    }
  }
}

}  // namespace
}  // namespace velmora::json
