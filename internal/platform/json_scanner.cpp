/*
 * Scans JSON text with its own grammar check, then hands accepted text to a strict parser. Scanner
 * walks the bytes with one position and notes whether a string needs repair; Parse and ParseFirst
 * pass that note to ParseScanned, which runs RepairText first when it is set. RawMembers and
 * RawElements do without the strict parser: they validate the whole text through SingleValueStart,
 * then walk it again with short-lived Scanners and return views into the caller's text. The
 * validation must come before the walk, because the walk reads bytes without checking for the end.
 */
#include "internal/platform/json_scanner.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "internal/platform/json_repair.h"
#include "internal/platform/text.h"

namespace velmora::json {

const Error kUnexpectedEnd("unexpected end of JSON input");

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Go's quoteChar: 'x', with escapes for quotes and unprintable bytes.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  // Quote returns the byte between double quotes; the outer pair is cut off and single quotes take
  // its place, so a newline shows as '\n'. The two quote characters are handled before this
  // because their escaping swaps: ' needs a backslash here and " does not.
  const std::string q = Quote(std::string_view(&c, 1));
  // Appended rather than concatenated: g++ 12 at -O3 reports a false
  // -Wrestrict for "literal" + string.
  std::string out(1, '\'');
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

// The structural scanner behind ValueEnd. Iterative, so depth costs heap
// rather than stack. Records whether any string needs repair before a strict
// parser sees it (invalid UTF-8, surrogate escapes).
class Scanner {
 public:
  Scanner(std::string_view s, size_t pos) : s_(s), i_(pos) {}

  // Reads one value and returns the index just past it. The stack holds the opening bracket of
  // each container still open; a round of the outer loop reads a simple value or opens a
  // container, and the inner loop closes what can be closed. For {"a":[1]} it pushes {, reads the
  // key, pushes [, reads 1, then pops both brackets and returns 9.
  Result<size_t> Value() {
    std::vector<char> stack;
    for (;;) {
      SkipWs();
      if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
      const char c = s_[i_];
      bool closed_now = false;
      if (c == '{' || c == '[') {
        // Tested before the check for an empty container, so with 512 open even [] is refused.
        if (stack.size() >= kMaxDepth) return Fail("exceeded max depth");
        ++i_;
        SkipWs();
        const char close = c == '{' ? '}' : ']';
        // An empty container is closed here, since the outer loop would demand a value; a closing
        // bracket after a comma, as in [1,], therefore stays an error.
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          closed_now = true;
        } else {
          stack.push_back(c);
          if (c == '{') {
            // Key also consumes the colon, so the next round stands where the member's value must
            // start.
            VELMORA_TRY(Key());
          }
          continue;
        }
      }
      if (!closed_now) {
        Status st;
        if (c == '"') {
          st = String();
        } else if (c == '-' || IsDigit(c)) {
          st = Number();
        } else if (c == 't') {
          st = Literal("true");
        } else if (c == 'f') {
          st = Literal("false");
        } else if (c == 'n') {
          st = Literal("null");
        } else {
          return Fail(Invalid("looking for beginning of value"));
        }
        if (!st) return Fail(st.error());
      }
      // After a complete value: close containers or move to the next slot.
      for (;;) {
        if (stack.empty()) return i_;
        SkipWs();
        if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
        const char top = stack.back();
        const char d = s_[i_];
        if (d == ',') {
          ++i_;
          if (top == '{') {
            VELMORA_TRY(Key());
          }
          break;
        }
        if ((top == '{' && d == '}') || (top == '[' && d == ']')) {
          ++i_;
          stack.pop_back();
          continue;
        }
        return Fail(Invalid(top == '{' ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // A string starting at the current position (which must be '"').
  Status String() {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Ok();
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) break;
        const char e = s_[i_];
        if (e == 'u') {
          uint32_t u = 0;
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size()) return Fail(kUnexpectedEnd);
            int h = HexValue(s_[i_ + k]);
            if (h < 0) {
              // Moves to the offending byte, because Invalid quotes the byte at the current
              // position.
              i_ += k;
              return Fail(Invalid("in \\u hexadecimal character escape"));
            }
            u = u * 16 + static_cast<uint32_t>(h);
          }
          // Set for a valid pair too, since halves are not matched here; RepairText keeps a pair
          // as it is, so the result is the same.
          if (IsSurrogate(u)) needs_repair_ = true;
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return Fail(Invalid("in string escape code"));
        }
        ++i_;
        continue;
      }
      if (c < 0x20) return Fail(Invalid("in string literal"));
      if (c < 0x80) {
        i_ = SkipPlainString(s_, i_ + 1);
        continue;
      }
      DecodedRune d = DecodeRune(s_.substr(i_));
      // Broken UTF-8 is no syntax error here: it is noted, and the scan steps on by one byte.
      if (d.rune == kRuneError && d.size == 1) needs_repair_ = true;
      i_ += d.size;
    }
    return Fail(kUnexpectedEnd);
  }

  void SkipWs() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  size_t pos() const { return i_; }
  bool needs_repair() const { return needs_repair_; }

  // "invalid character 'x' <context>" at the current position.
  Error Invalid(const char* context) const {
    if (i_ >= s_.size()) return kUnexpectedEnd;
    return InvalidCharacter(s_[i_], context);
  }

 private:
  Status Key() {
    SkipWs();
    if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
    if (s_[i_] != '"') return Fail(Invalid("looking for beginning of object key string"));
    VELMORA_TRY(String());
    SkipWs();
    if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
    if (s_[i_] != ':') return Fail(Invalid("after object key"));
    ++i_;
    return Ok();
  }

  // A leading zero ends the integer part, so for 0123 the number is 0 and the caller finds the 1
  // after it. Digits are required after a decimal point and after an exponent's optional sign.
  Status Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
    if (s_[i_] == '0') {
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return Fail(Invalid("in numeric literal"));
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
      if (!IsDigit(s_[i_])) return Fail(Invalid("after decimal point in numeric literal"));
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
      if (!IsDigit(s_[i_])) return Fail(Invalid("in exponent of numeric literal"));
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    return Ok();
  }

  Status Literal(std::string_view word) {
    // Compared byte by byte so that a cut word and a wrong one differ: tru gives the end-of-input
    // error, trux names the x and the expected e.
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
      if (s_[i_] != word[k]) {
        std::string context = "in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")";
        return Fail(Invalid(context.c_str()));
      }
    }
    return Ok();
  }

  std::string_view s_;
  size_t i_;
  bool needs_repair_ = false;
};

// Strict parse of text the scanner accepted.
Result<Value> ParseScanned(std::string_view text, bool needs_repair) {
  // Declared outside the if block because text may come to point into it, and it must live until
  // the parse is done.
  std::string repaired;
  if (needs_repair) {
    repaired = RepairText(text);
    text = repaired;
  }
  try {
    // Throws also for text the grammar allows, such as 1e400, which no double can hold; the
    // exception becomes an error result here.
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] ".
    if (!what.empty() && what.front() == '[') {
      size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    return Fail("json: " + what);
  }
}

// The decoded text of a string literal (quotes included) that the scanner
// accepted, with Go's replacement of broken UTF-8 and unpaired surrogates.
std::string UnquoteScanned(std::string_view lit) {
  std::string out;
  size_t i = 1;
  const size_t end = lit.size() - 1;
  auto hex4 = [&](size_t at) {
    uint32_t u = 0;
    for (size_t k = 0; k < 4; ++k) u = u * 16 + static_cast<uint32_t>(HexValue(lit[at + k]));
    return u;
  };
  while (i < end) {
    const unsigned char c = static_cast<unsigned char>(lit[i]);
    if (c == '\\') {
      const char e = lit[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u = hex4(i);
          i += 4;
          // A following escape counts as the low half only if all six of its bytes lie before the
          // closing quote.
          if (u >= 0xD800 && u <= 0xDBFF && i + 6 <= end && lit[i] == '\\' && lit[i + 1] == 'u') {
            uint32_t lo = 0;
            bool hex_ok = true;
            for (size_t k = 0; k < 4; ++k) hex_ok = hex_ok && HexValue(lit[i + 2 + k]) >= 0;
            if (hex_ok) lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // For d83d de00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
              AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              i += 6;
              break;
            }
          }
          // A high half without its partner becomes U+FFFD alone; i still points at what follows,
          // so that is decoded in its own right.
          AppendRune(out, IsSurrogate(u) ? kRuneError : u);
          break;
        }
        default: out += e;  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(lit.substr(i, end - i));
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(lit.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// Validates that text holds exactly one value and returns where it starts.
Result<size_t> SingleValueStart(std::string_view text) {
  Scanner start(text, 0);
  start.SkipWs();
  const size_t begin = start.pos();
  // Text of nothing but white space fails here, so on success begin is a valid index.
  auto end = ValueEnd(text, begin);
  if (!end) return Fail(end.error());
  Scanner rest(text, *end);
  rest.SkipWs();
  if (rest.pos() < text.size()) return Fail(rest.Invalid("after top-level value"));
  return begin;
}

}  // namespace

size_t SkipPlainString(std::string_view text, size_t pos) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when a byte of x is zero; only whether, not which, is exact.
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const char* const data = text.data();
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t x;
    // Copied rather than cast, so pos needs no alignment. Byte order does not matter, since stop
    // is only compared with zero.
    std::memcpy(&x, data + pos, 8);
    // Bytes below 0x20 borrow into their high bit; bytes of 0x80 and up have it.
    const uint64_t stop = has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
                          ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
    if (stop != 0) break;
  }
  // Finds the exact byte in the word that stopped the loop above, and checks the last bytes that
  // do not fill a word.
  for (; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(data[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return pos;
  }
  return pos;
}

Error InvalidCharacter(char c, std::string_view context) {
  std::string text = "invalid character " + QuoteChar(c) + " ";
  text.append(context);
  return Error(std::move(text));
}

Result<size_t> ValueEnd(std::string_view text, size_t pos) {
  if (pos > text.size()) return Fail(kUnexpectedEnd);
  Scanner s(text, pos);
  return s.Value();
}

Result<Value> ParseFirst(std::string_view text) {
  Scanner s(text, 0);
  auto end = s.Value();
  if (!end) return Fail(end.error());
  // Cut at the end of the value, because the strict parser refuses text after it.
  return ParseScanned(text.substr(0, *end), s.needs_repair());
}

Result<Value> Parse(std::string_view text) {
  Scanner s(text, 0);
  auto end = s.Value();
  if (!end) return Fail(end.error());
  Scanner rest(text, *end);
  rest.SkipWs();
  if (rest.pos() < text.size()) return Fail(rest.Invalid("after top-level value"));
  return ParseScanned(text.substr(0, *end), s.needs_repair());
}

Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view object_text) {
  auto begin = SingleValueStart(object_text);
  if (!begin) return Fail(begin.error());
  std::vector<std::pair<std::string, std::string_view>> members;
  const char first = object_text[*begin];
  // In validated text a value that starts with n can only be null.
  if (first == 'n') return members;
  if (first != '{') {
    return Fail(std::string("json: want object, got ") + RawTypeName(object_text.substr(*begin)));
  }

  // Maps a decoded key to its position in members.
  std::unordered_map<std::string, size_t> index;
  Scanner s(object_text, *begin + 1);
  for (;;) {
    s.SkipWs();
    // Needs no bounds check: the validated object still has its closing brace at or after this
    // position.
    if (object_text[s.pos()] == '}') return members;
    if (object_text[s.pos()] == ',') {
      Scanner next(object_text, s.pos() + 1);
      next.SkipWs();
      s = next;
    }
    const size_t key_start = s.pos();
    VELMORA_TRY(s.String());
    std::string key = UnquoteScanned(object_text.substr(key_start, s.pos() - key_start));
    s.SkipWs();
    Scanner value(object_text, s.pos() + 1);  // past ':'
    value.SkipWs();
    const size_t value_start = value.pos();
    auto value_end = value.Value();
    if (!value_end) return Fail(value_end.error());
    std::string_view raw = object_text.substr(value_start, *value_end - value_start);
    // A repeated key keeps its first position and its last value, as decoding does.
    auto [it, inserted] = index.emplace(key, members.size());
    if (inserted) {
      // index took its own copy of the key, so it can be moved here; raw is a view, so the
      // caller's text must outlive the result.
      members.emplace_back(std::move(key), raw);
    } else {
      members[it->second].second = raw;
    }
    s = Scanner(object_text, *value_end);
  }
}

Result<std::vector<std::string_view>> RawElements(std::string_view array_text) {
  auto begin = SingleValueStart(array_text);
  if (!begin) return Fail(begin.error());
  std::vector<std::string_view> elements;
  const char first = array_text[*begin];
  if (first == 'n') return elements;
  if (first != '[') {
    return Fail(std::string("json: want array, got ") + RawTypeName(array_text.substr(*begin)));
  }

  // pos stands after the opening bracket or after an element, so a comma is consumed below before
  // the next element starts.
  size_t pos = *begin + 1;
  for (;;) {
    Scanner s(array_text, pos);
    s.SkipWs();
    const char c = array_text[s.pos()];
    if (c == ']') return elements;
    if (c == ',') {
      s = Scanner(array_text, s.pos() + 1);
      s.SkipWs();
    }
    const size_t start = s.pos();
    auto end = s.Value();
    if (!end) return Fail(end.error());
    elements.push_back(array_text.substr(start, *end - start));
    pos = *end;
  }
}

}  // namespace velmora::json
