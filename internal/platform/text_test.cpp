/*
 * Checks the text helpers mostly with tables of literal inputs and expected outputs, looping over
 * the rows and pushing a SCOPED_TRACE so that a failure names its row. The helpers are pure
 * functions of their arguments, so rows and tests share no state and can run in any order. The
 * decoding test at the end ties several helpers together: it decodes a row, compares the result
 * with the validity check, and encodes the character again to get the same bytes back.
 */
#include "internal/platform/text.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Both views point into string literals, which live for the whole program, so static tables of
// them stay valid. A view made from a plain literal stops at the first NUL, which is why the NUL
// row gives its length explicitly.
struct Case {
  const char* name;
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, EscapingClasses) {
  // The raw strings hold the expected backslashes as they are. The invalid-byte input is split
  // into two literals because a hex escape takes as many hex digits as follow it, and would
  // otherwise swallow the "def".
  static const Case kCases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"other C0 control", "\x04", R"("\x04")"},
      {"NUL", std::string_view("\0", 1), R"("\x00")"},
      {"DEL", "\x7f", R"("\x7f")"},
      {"invalid byte", "abc\xff" "def", R"("abc\xffdef")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"printable BMP", "\u263a \u00e9 \u4e16", "\"\u263a \u00e9 \u4e16\""},
      {"printable astral", "\U0001F600", "\"\U0001F600\""},
      {"valid replacement char", "\uFFFD", "\"\uFFFD\""},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"unicode spaces", "!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"format characters", "\u00ad\u200b\ufeff", R"("\u00ad\u200b\ufeff")"},
      {"line separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"astral not printable", "\U0010ffff", R"("\U0010ffff")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TrimSpaceTest, AsciiUnicodeAndInvalid) {
  // An invalid byte is not white space, so it ends the trimming on its side: "\x80 x" keeps its
  // inner space, and "x \xc0 " loses only the last one. U+200B stays because Unicode does not
  // class it as white space.
  static const Case kCases[] = {
      {"empty", "", ""},
      {"only spaces", " \t\n\v\f\r ", ""},
      {"ascii around", " \t\r\n x\t\t\r\r\n\n ", "x"},
      {"inner kept", "1 \t\r\n2", "1 \t\r\n2"},
      {"unicode around", "\u2000\t\r\n x\t\t\r\r\ny\n \u3000", "x\t\t\r\r\ny"},
      {"NEL and NBSP", "\u0085x\u00a0", "x"},
      {"all unicode spaces",
       "\u1680\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f"
       "x\u3000",
       "x"},
      {"zero width space is not space", "\u200bx\u200b", "\u200bx\u200b"},
      {"invalid byte stops front", "\x80 x", "\x80 x"},
      {"invalid byte stops back", " x\x80", "x\x80"},
      {"invalid lead at back", "x \xc0 ", "x \xc0"},
      {"space after printable", "x \u263a ", "x \u263a"},
      {"continuation bytes at back", "x\x80\x80", "x\x80\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(CleanPathTest, GoCases) {
  // A rooted path drops ".." at the root, while a relative one keeps those it cannot cancel. In
  // "abc/def/../../../ghi/jkl/../../../mno" the first two ".." cancel def and abc, the third
  // stays, the next two cancel jkl and ghi, and the last stays too, giving "../../mno". "..." is
  // an ordinary name.
  static const Case kCases[] = {
      {"", "", "."},
      {"", "abc", "abc"},
      {"", "abc/def", "abc/def"},
      {"", ".", "."},
      {"", "..", ".."},
      {"", "../..", "../.."},
      {"", "../../abc", "../../abc"},
      {"", "/abc", "/abc"},
      {"", "/", "/"},
      {"", "abc/", "abc"},
      {"", "./", "."},
      {"", "../", ".."},
      {"", "/abc/", "/abc"},
      {"", "abc//def//ghi", "abc/def/ghi"},
      {"", "//abc", "/abc"},
      {"", "abc/./def", "abc/def"},
      {"", "/./abc/def", "/abc/def"},
      {"", "abc/.", "abc"},
      {"", "./x", "x"},
      {"", "abc/def/ghi/../jkl", "abc/def/jkl"},
      {"", "abc/def/../ghi/../jkl", "abc/jkl"},
      {"", "abc/def/..", "abc"},
      {"", "abc/def/../..", "."},
      {"", "/abc/def/../..", "/"},
      {"", "abc/def/../../..", ".."},
      {"", "/abc/def/../../..", "/"},
      {"", "abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"", "/..", "/"},
      {"", "/../abc", "/abc"},
      {"", "a/../b:/../../c", "../c"},
      {"", "abc/./../def", "def"},
      {"", "abc//./../def", "def"},
      {"", "abc/../../././../def", "../../def"},
      {"", "a//b/../c", "a/c"},
      {"", "...", "..."},
      {"", "a/.../..b", "a/.../..b"},
  };
  for (const auto& c : kCases) {
    // The names are empty in this table, so the input identifies the row.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(JoinPathTest, GoCases) {
  struct JoinCase {
    // An initializer_list does not own its elements. The arrays behind these lists live as long as
    // kCases because the braces initialize the member directly; a copied JoinCase would not
    // prolong them.
    std::initializer_list<std::string_view> parts;
    std::string_view want;
  };
  const JoinCase kCases[] = {
      {{}, ""},
      {{""}, ""},
      {{"", ""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"/a", "/b"}, "/a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"a", "b", "c"}, "a/b/c"},
      {{"a", "", "c"}, "a/c"},
      {{"//", "a"}, "/a"},
      {{"a", "../.."}, ".."},
  };
  for (const auto& c : kCases) {
    std::string trace;
    // Brackets keep empty parts visible: "a", "", "c" is traced as [a][][c].
    for (auto p : c.parts) trace += "[" + std::string(p) + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(JoinPath(c.parts), c.want);
  }
  // These two calls take the two-argument overload. The leading dot belongs to a file name, so
  // cleaning must not treat it as a "." element.
  EXPECT_EQ(JoinPath("/root", ".velmora-worker-state.json"), "/root/.velmora-worker-state.json");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(BaseDirNameTest, GoCases) {
  struct PathCase {
    std::string_view in, base, dir;
  };
  // "x/" gives "x" for both results: the base ignores the trailing slash, while the directory is
  // what stands before it. Joining the two therefore does not always rebuild the path.
  static const PathCase kCases[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/.", ".", "/"},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"/foo", "foo", "/"},
      {"x/", "x", "x"},
      {"abc", "abc", "."},
      {"abc/def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"},
      {"a/b/c.", "c.", "a/b"},
      {"a//b/c.x", "c.x", "a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BaseName(c.in), c.base);
    EXPECT_EQ(DirName(c.in), c.dir);
  }
}

TEST(TextTest, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(Split("a", ','), std::vector<std::string>{"a"});
  // Three separators give four pieces, the last one empty. The extra parentheses stop the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(TextTest, AsciiFolding) {
  EXPECT_EQ(AsciiLower("Do You TRUST \u00c9"), "do you trust \u00c9");
  EXPECT_TRUE(ContainsFold("Do you trust the files?", "TRUST THE"));
  // An empty needle is found in any haystack, even an empty one.
  EXPECT_TRUE(ContainsFold("abc", ""));
  EXPECT_TRUE(ContainsFold("", ""));
  EXPECT_FALSE(ContainsFold("ab", "abc"));
  EXPECT_FALSE(ContainsFold("\u00e9", "\u00c9"));  // no Unicode folding
}

TEST(TextTest, Utf8Decoding) {
  struct RuneCase {
    std::string_view in;
    char32_t rune;
    size_t size;
  };
  // The failing rows include overlong forms (C1 BF, E0 9F BF), an encoded surrogate (ED A0 80) and
  // a value just above U+10FFFF (F4 90 80 80). Each consumes one byte, however long the sequence
  // looks.
  static const RuneCase kCases[] = {
      {"", kRuneError, 0},          {"a", 'a', 1},
      {"\u00e9", 0xE9, 2},          {"\u20ac", 0x20AC, 3},
      {"\U0001F600", 0x1F600, 4},   {"\U0010FFFF", 0x10FFFF, 4},
      {"\uFFFD", kRuneError, 3},    {"\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},  {"\xe0\x9f\xbf", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1}, {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xf5\x80\x80\x80", kRuneError, 1}, {"\xe2\x82", kRuneError, 1},
  };
  for (const auto& c : kCases) {
    // Quoting keeps the trace readable when the input is not valid UTF-8.
    SCOPED_TRACE(Quote(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    // The rune alone cannot signal failure, since a genuine U+FFFD decodes to the same value with
    // size 3. Only size 1 marks an error; the empty input has size 0 and counts as valid.
    EXPECT_EQ(IsValidUTF8(c.in), !(c.rune == kRuneError && c.size == 1));
    // Failed and empty rows have no character to encode back, so they are left out here.
    if (c.size > 1) {
      std::string again;
      AppendRune(again, c.rune);
      EXPECT_EQ(again, c.in);
    }
  }
}

}  // namespace
}  // namespace velmora
