// Text helpers shared by every module: Go-style quoting, Unicode-aware
// trimming, ASCII case folding, and lexical path joining and cleaning.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Double-quoted with backslash escapes: \" \\ \a \b \f \n \r \t \v; other
// bytes below 0x20, 0x7F and invalid UTF-8 bytes as \xHH; printable
// non-ASCII characters kept. Quote("a\"b") == "\"a\\\"b\"".
// Valid characters that are not printable (C1 controls, non-ASCII spaces,
// format characters such as U+00AD and U+FEFF, U+2028/U+2029, private use,
// noncharacters) are written as \uhhhh or \Uhhhhhhhh, as Go's strconv.Quote does.
std::string Quote(std::string_view s);

// Removes leading and trailing ASCII and Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string AsciiLower(std::string_view s);
bool ContainsFold(std::string_view haystack, std::string_view needle);  // ASCII case-insensitive
// Every piece between separators: Split("a,,b", ',') == {"a", "", "b"};
// Split("", ',') == {""}.
std::vector<std::string> Split(std::string_view s, char sep);
bool IsValidUTF8(std::string_view s);
// The value of a hexadecimal digit of either case; -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One UTF-8 sequence decoded from the front of s. An invalid or truncated
// sequence gives {kRuneError, 1} (so callers step over one byte, as Go does);
// an empty s gives {kRuneError, 0}. A valid U+FFFD gives {kRuneError, 3}.
inline constexpr char32_t kRuneError = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of r (which must be a valid scalar value).
void AppendRune(std::string& out, char32_t r);

// Lexical path cleaning: "a//b/../c" -> "a/c", "./x" -> "x", "" -> ".".
std::string CleanPath(std::string_view path);
// Joins non-empty elements with "/" and cleans the result; "" when all empty.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

}  // namespace velmora
