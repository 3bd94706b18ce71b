#include "internal/platform/json_array_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/json_scanner.h"
#include "internal/platform/text.h"

namespace velmora::json {
namespace {

// The elements ArrayStream finds, fed in pieces of the given size.
Result<std::vector<std::string>> Stream(std::string_view text, size_t piece, size_t max_element = 1 << 20) {
  ArrayStream stream(max_element);
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += piece) {
    VELMORA_TRY(stream.Feed(text.substr(at, piece), [&out](std::string_view e) -> Status {
      out.emplace_back(e);
      return Ok();
    }));
  }
  VELMORA_TRY(stream.Finish());
  return out;
}

// Random arrays of objects, strings, numbers and literals, with quotes,
// backslash runs and brackets inside strings and elements longer than the
// 64-byte blocks: every way of cutting them gives RawElements' spans.
TEST(ArrayStreamTest, SplitsLikeRawElementsWhereverThePiecesEnd) {
  std::mt19937 rng(20261220);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto random_string = [&]() {
    static const std::vector<std::string> kBits = {"a", "\\\"", "\\\\", "\\\\\\\"", "{", "}", "[", "]",
                                                   ",", " ", "\\n", "\\u00e9", "\xc3\xa9", "\\/"};
    std::string s = "\"";
    for (int n = pick(90); n > 0; --n) s += kBits[static_cast<size_t>(pick(static_cast<int>(kBits.size())))];
    return s + "\"";
  };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 3 ? pick(4) : pick(7)) {
      case 0: return random_string();
      case 1: return std::to_string(pick(100000) - 50000);
      case 2: return pick(2) ? "true" : "null";
      case 3: return "-1.5e3";
      case 4:
      case 5: {
        std::string o = "{";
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
    const std::string array = text.substr(0, text.find("] trailing") + 1);
    auto want = RawElements(array);
    ASSERT_TRUE(want) << want.error().Text() << "\n" << text;
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(200), text.size()}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", pieces of " << piece << ": " << text);
      auto got = Stream(text, piece);
      ASSERT_TRUE(got) << got.error().Text();
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], (*want)[i]);
    }
  }
}

// A backslash outside a string escapes nothing; the 64-byte blocks must not
// take it for an escape, or a broken element would end elsewhere when the
// text comes in one piece than when it comes byte by byte.
TEST(ArrayStreamTest, BackslashOutsideAStringEndsTheElementWhereverThePiecesEnd) {
  using namespace std::string_literals;  // the last case holds NUL bytes
  const std::string kPad(64, ' ');       // long enough for the blocks
  const std::string kCases[] = {
      R"([{"a":1,\"b":"}"},2])" + kPad,
      R"([{"a":[\"]"]},{"b":"\\"}])" + kPad,
      R"([{"k":"v"\\\"x":"}"},3])" + kPad,
      // A broken task list the fuzzer found: the stray backslash is in the third block.
      "[{\"it1\",\"source\":\"gh\",\"external_id\":\"21\",\"project\":\"p\",\"capability\":[\"go\",null],"
      "\"parent\":\"t0\",\"inheren\0\0\0\0\0\0\0\0t_p,\"handoff_ref\":\"ref\",\"version\":7,\"title\":\"T\","
      "\"descriptionD u\\\"\"0:03cb\\u003e \\n\"\"}"s,
  };
  for (const std::string& text : kCases) {
    SCOPED_TRACE(text);
    auto want = Stream(text, 1);
    for (size_t piece : {size_t(7), size_t(64), size_t(65), text.size()}) {
      SCOPED_TRACE(piece);
      auto got = Stream(text, piece);
      ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().Text() : got.error().Text());
      if (want) {
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error().Text(), want.error().Text());
      }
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
    ASSERT_TRUE(stream.Feed(text, [](std::string_view) -> Status { return Fail("no elements here"); }));
    ASSERT_TRUE(stream.Finish());
    EXPECT_TRUE(stream.not_array());
    EXPECT_EQ(TrimSpace(stream.text()), TrimSpace(text));
  }
}

}  // namespace
}  // namespace velmora::json
