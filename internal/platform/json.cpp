/*
 * Writes and reads JSON with the conventions of Go's encoding/json. On the way out, EncodeTo walks
 * a value and sends strings and doubles through their own writers. On the way in, Scanner checks
 * the syntax and finds where a value ends; parsing, string repair and unquoting rely on that check
 * and do few of their own, so it has to come first. RawMembers and RawElements return views into
 * the caller's text, while Reader pulls typed fields out of a parsed value and keeps the first
 * error. ArrayStream cuts elements out of an array that arrives in pieces, carrying its state from
 * one Feed to the next until Finish.
 */
#include "internal/platform/json.h"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "internal/platform/text.h"

namespace velmora::json {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// Deep enough for every record on the wire, shallow enough that recursive
// consumers of a parsed value (the encoder, nlohmann's dump) cannot exhaust
// the stack on hostile input.
constexpr size_t kMaxDepth = 512;

const Error kUnexpectedEnd("unexpected end of JSON input");

// ---------------------------------------------------------------- writing

void AppendControlEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// Bytes that end a run of string text copied as it is: those that need an
// escape and the first byte of every multi-byte sequence, which is checked
// for validity and for U+2028/U+2029.
constexpr auto kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int b = 0; b < 256; ++b) {
    stop[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return stop;
}();

// The first index at or after i whose byte kStringStop marks, s.size() when
// none: sixteen bytes at a time where SSE2 is there (every x86-64), since
// the state file passes every cached task's text through here.
size_t SkipPlain(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // Loads full groups of sixteen only, so nothing past the end of s is read; the byte loop below
  // handles the tail.
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: bytes from 0x80 on are negative, so this also finds non-ASCII.
    __m128i stop = _mm_cmplt_epi8(v, space);
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, amp));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first stop: a mask of
    // 0x0028 gives i + 3. The test for zero must come first, as __builtin_ctz is undefined there.
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < s.size() && !kStringStop[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

// A string literal with the escaping of Go's encoding/json (HTML-safe).
char* WriteString(char* p, std::string_view s) {
  *p++ = '"';
  size_t i = 0;
  auto escape = [&p](const char* text, size_t n) {
    std::memcpy(p, text, n);
    p += n;
  };
  while (i < s.size()) {
    const size_t plain = SkipPlain(s, i);
    std::memcpy(p, s.data() + i, plain - i);
    p += plain - i;
    i = plain;
    // The run reached the end of the text, so there is no stop byte to read.
    if (i == s.size()) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': escape("\\\"", 2); break;
        case '\\': escape("\\\\", 2); break;
        case '\n': escape("\\n", 2); break;
        case '\r': escape("\\r", 2); break;
        case '\t': escape("\\t", 2); break;
        default: {  // also <, >, & and \b, \f
          const char hex[6] = {'\\', 'u', '0', '0', kLowerHex[b >> 4], kLowerHex[b & 0xF]};
          escape(hex, 6);
        }
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // The size tells a broken byte from a real U+FFFD in the text: the real one takes three bytes
    // and is copied as it is.
    if (d.rune == kRuneError && d.size == 1) {
      escape("\\ufffd", 6);
      ++i;
      continue;
    }
    // JavaScript counts these two as line terminators, so they are escaped although JSON allows
    // them raw. The low four bits give the last digit, 8 or 9.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      const char line[6] = {'\\', 'u', '2', '0', '2', kLowerHex[d.rune & 0xF]};
      escape(line, 6);
    } else {
      escape(s.data() + i, d.size);
    }
    i += d.size;
  }
  *p++ = '"';
  return p;
}

void AppendString(std::string& out, std::string_view s) {
  const size_t old = out.size();
  // Grows to the worst case without first filling the new bytes, then cuts back to the length the
  // lambda returns. That length counts from p, with the old content included. Growth may move the
  // buffer, so s must not be a view into out.
  out.resize_and_overwrite(old + StringBound(s), [&](char* p, size_t) {
    return static_cast<size_t>(WriteString(p + old, s) - p);
  });
}

// Shortest round-trip digits in the notation Go's encoder picks: plain
// decimal for magnitudes in [1e-6, 1e21), exponent form outside ("1e+21",
// "1e-7"). Non-finite values cannot be JSON and are written as null.
void AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The longest shortest-form double takes 24 characters, such as -1.7976931348623157e+308, so the
  // buffer cannot run out and res.ec is not looked at.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(f);
  // Zero is below 1e-6 too, but belongs in plain notation, hence the separate test.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e(sci);
    const size_t n = e.size();
    // to_chars writes at least two exponent digits, so 1e-07 becomes 1e-7 here. Positive exponents
    // on this path start at 21 and have no leading zero to drop.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') {
      e[n - 2] = e[n - 1];
      e.pop_back();
    }
    out += e;
    return;
  }
  // Rebuild fixed notation from the shortest digits; to_chars(fixed) would
  // print the exact binary value of large integers instead.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  // The digits without their point, plus the exponent, are enough to place the point anew: 1234.5
  // arrives as 1.2345e+03, which gives digits 12345, exp 3 and point 4.
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  // from_chars does not accept a leading plus sign and would leave exp at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const long point = exp + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  // The number is below 1: 0.00012 has digits 12 and point -3, so three zeros go between "0." and
  // the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // The digits end before the units place: 1200 has digits 12 and point 4, so two zeros follow.
    // Zero itself has the single digit 0 and point 1, and comes out as 0, or -0 with its sign.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

namespace {

// A template because both Encode overloads share it. It recurses once per nesting level, and a
// value built in code has not passed the scanner's depth limit. Members come out in the order in
// which v iterates them.
template <typename J>
void EncodeTo(std::string& out, const J& v) {
  switch (v.type()) {
    // Neither a discarded nor a binary value has a form in JSON, so both are written like null.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    // Kept apart from the signed case so that values above 9223372036854775807 do not turn
    // negative.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendDouble(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const typename J::string_t&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        EncodeTo(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        EncodeTo(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// ---------------------------------------------------------------- scanning

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a byte that is no hex digit. The hex4 helpers below cast the result without
// looking, so they may run only on digits that were checked before.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool IsSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// Go's quoteChar: 'x', with escapes for quotes and unprintable bytes.
std::string QuoteChar(char c) {
  // Inside single quotes it is the single quote that needs a backslash and the double quote that
  // does not, the reverse of double-quoted text, so neither goes through Quote.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const std::string q = Quote(std::string_view(&c, 1));
  // Appended rather than concatenated: g++ 12 at -O3 reports a false
  // -Wrestrict for "literal" + string.
  std::string out(1, '\'');
  // Leaves out the first and last characters of q, its own delimiters, since single quotes take
  // their place.
  out.append(q, 1, q.size() - 2);
  out += '\'';
  return out;
}

// The structural scanner behind ValueEnd. Iterative, so depth costs heap
// rather than stack. Records whether any string needs repair before a strict
// parser sees it (invalid UTF-8, surrogate escapes).
class Scanner {
 public:
  // Holds a view, so the text must outlive the scanner. A pos equal to s.size() is fine and leads
  // to the unexpected-end error once a value is asked for.
  Scanner(std::string_view s, size_t pos) : s_(s), i_(pos) {}

  // Reads one value and returns the index just past it, leaving later text unread: [1,{"a":2}] x
  // gives 11. The stack holds the brackets still open. Each pass of the outer loop starts a value
  // or opens a container, and the inner loop decides what may follow a finished one.
  Result<size_t> Value() {
    std::vector<char> stack;
    for (;;) {
      SkipWs();
      if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
      const char c = s_[i_];
      bool closed_now = false;
      if (c == '{' || c == '[') {
        // Tested before the empty-container shortcut, so empty containers count as well: 512 open
        // levels pass and the next bracket fails.
        if (stack.size() >= kMaxDepth) return Fail("exceeded max depth");
        ++i_;
        SkipWs();
        const char close = c == '{' ? '}' : ']';
        // An empty container has to be recognised here. The code below expects a value or a key
        // after the bracket, which is also why the closing bracket in [1,] is refused.
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          closed_now = true;
        } else {
          stack.push_back(c);
          if (c == '{') {
            // Key reads on through the colon, so the next pass of the outer loop finds the
            // member's value.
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
        // Tested before whitespace is skipped, so the returned index lies directly after the value
        // and not after trailing blanks.
        if (stack.empty()) return i_;
        SkipWs();
        if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
        const char top = stack.back();
        const char d = s_[i_];
        // A comma breaks out to read the next value. A closing bracket instead stays in this loop,
        // because the container it closes is now a finished value of its parent.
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
    // On success the position is just past the closing quote. On a bad byte it rests on that byte,
    // because Invalid quotes whatever stands at the position.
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
              // Moves onto the digit at fault so that the message names it and not the u.
              i_ += k;
              return Fail(Invalid("in \\u hexadecimal character escape"));
            }
            u = u * 16 + static_cast<uint32_t>(h);
          }
          // Half of a valid pair sets the flag too. That costs an extra pass but changes nothing,
          // since RepairStrings copies valid pairs unchanged.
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
        ++i_;
        continue;
      }
      DecodedRune d = DecodeRune(s_.substr(i_));
      // Broken UTF-8 is noted, not refused. The decoder reports size 1 for such a byte, so the
      // scan resumes at the very next one.
      if (d.rune == kRuneError && d.size == 1) needs_repair_ = true;
      i_ += d.size;
    }
    return Fail(kUnexpectedEnd);
  }

  void SkipWs() {
    while (i_ < s_.size() && IsWs(s_[i_])) ++i_;
  }
  size_t pos() const { return i_; }
  bool needs_repair() const { return needs_repair_; }

  // "invalid character 'x' <context>" at the current position.
  Error Invalid(const char* context) const {
    // Running out of text takes precedence over context, so callers may use this without testing
    // for the end themselves.
    if (i_ >= s_.size()) return kUnexpectedEnd;
    return Error("invalid character " + QuoteChar(s_[i_]) + " " + context);
  }

 private:
  // Reads a key and its colon, with whitespace around the key, and stops right after the colon.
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

  Status Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return Fail(kUnexpectedEnd);
    // A leading zero ends the integer part. In 012 the number is just 0, and whoever called the
    // scanner then meets the 1 as an unexpected character.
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

  // Compares from the first letter again, though the caller has seen it. On a mismatch the
  // position stays on the wrong byte: trap fails at 'a' with 'u' expected. A byte after the word
  // is left for the caller to judge.
  Status Literal(std::string_view word) {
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
  // Index of the next unread byte, counted from the start of s_ even when scanning began further
  // in.
  size_t i_;
  // Once set it stays set, and it covers keys as well as values.
  bool needs_repair_ = false;
};

// Rewrites the strings of scanned JSON text the way Go's decoder reads them:
// each invalid UTF-8 byte and each unpaired surrogate escape becomes U+FFFD,
// so a strict parser accepts what Go would.
std::string RepairStrings(std::string_view s) {
  // Takes only text a Scanner has accepted: the byte after a backslash and the four digits after a
  // u are read without a bounds check. The size reserved is an estimate, as one bad byte grows
  // into the three bytes of U+FFFD.
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      ++i;
    } else if (c == '\\' && s[i + 1] == 'u') {
      auto hex4 = [&](size_t at) {
        uint32_t u = 0;
        for (size_t k = 0; k < 4; ++k) u = u * 16 + static_cast<uint32_t>(HexValue(s[at + k]));
        return u;
      };
      const uint32_t u = hex4(i + 2);
      if (u >= 0xD800 && u <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
          HexValue(s[i + 8]) >= 0 && HexValue(s[i + 9]) >= 0 && HexValue(s[i + 10]) >= 0 &&
          HexValue(s[i + 11]) >= 0 && hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else if (IsSurrogate(u)) {
        out += "\\ufffd";
        i += 6;
      } else {
        out.append(s.substr(i, 6));
        i += 6;
      }
    } else if (c == '\\') {
      out.append(s.substr(i, 2));
      i += 2;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      DecodedRune d = DecodeRune(s.substr(i));
      if (d.rune == kRuneError && d.size == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
    }
  }
  return out;
}

// Strict parse of text the scanner accepted.
Result<Value> ParseScanned(std::string_view text, bool needs_repair) {
  // Declared outside the if because text may point into it until the parse is over.
  std::string repaired;
  if (needs_repair) {
    repaired = RepairStrings(text);
    text = repaired;
  }
  // Turns the library's exceptions into an error result. Accepted syntax can still fail here, for
  // instance 1e999, which has no finite double.
  try {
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
          // By now i is past the first escape, so six more characters before the closing quote are
          // enough for the second.
          if (u >= 0xD800 && u <= 0xDBFF && i + 6 <= end && lit[i] == '\\' && lit[i + 1] == 'u') {
            uint32_t lo = 0;
            bool hex_ok = true;
            for (size_t k = 0; k < 4; ++k) hex_ok = hex_ok && HexValue(lit[i + 2 + k]) >= 0;
            if (hex_ok) lo = hex4(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              i += 6;
              break;
            }
          }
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
    // The view stops short of the closing quote, so a sequence cut off at the end of the string
    // cannot take the quote in.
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

// The first byte is enough to name a value that is known to be valid; the fallback to number rests
// on that.
const char* KindAt(char c) {
  switch (c) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

// Validates that text holds exactly one value and returns where it starts.
Result<size_t> SingleValueStart(std::string_view text) {
  // Finds the start separately because callers switch on the first byte, while ValueEnd skips
  // leading whitespace without telling where it stopped.
  Scanner start(text, 0);
  start.SkipWs();
  const size_t begin = start.pos();
  auto end = ValueEnd(text, begin);
  if (!end) return Fail(end.error());
  Scanner rest(text, *end);
  rest.SkipWs();
  if (rest.pos() < text.size()) return Fail(rest.Invalid("after top-level value"));
  return begin;
}

}  // namespace

std::string Encode(const Object& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

std::string Encode(const Value& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

std::string EscapeWire(std::string_view compact) {
  std::string out;
  out.reserve(compact.size());
  bool in_string = false;
  size_t i = 0;
  while (i < compact.size()) {
    const unsigned char c = static_cast<unsigned char>(compact[i]);
    if (c == '\\' && i + 1 < compact.size()) {
      const char e = compact[i + 1];
      if (e == 'b') {
        out += "\\u0008";
      } else if (e == 'f') {
        out += "\\u000c";
      } else {
        out += '\\';
        out += e;
      }
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    // Control bytes are escaped only inside strings. Outside, a newline or tab is whitespace
    // between tokens and must stay as it is.
    if (c == '<' || c == '>' || c == '&' || (in_string && c < 0x20)) {
      AppendControlEscape(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(compact.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += "\\u202";
      out += kLowerHex[d.rune & 0xF];
    } else {
      out.append(compact.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

// The result counts from the start of text, not from pos. Whitespace at pos is skipped before the
// value.
Result<size_t> ValueEnd(std::string_view text, size_t pos) {
  if (pos > text.size()) return Fail(kUnexpectedEnd);
  Scanner s(text, pos);
  return s.Value();
}

// Text after the first value is ignored, so {} x yields an empty object. The repair flag is read
// after the scan because the scan sets it.
Result<Value> ParseFirst(std::string_view text) {
  Scanner s(text, 0);
  auto end = s.Value();
  if (!end) return Fail(end.error());
  return ParseScanned(text.substr(0, *end), s.needs_repair());
}

Result<Value> Parse(std::string_view text) {
  Scanner s(text, 0);
  auto end = s.Value();
  if (!end) return Fail(end.error());
  // Unlike ParseFirst, this refuses anything but whitespace after the value, and does so before
  // the costlier parse.
  Scanner rest(text, *end);
  rest.SkipWs();
  if (rest.pos() < text.size()) return Fail(rest.Invalid("after top-level value"));
  return ParseScanned(text.substr(0, *end), s.needs_repair());
}

// Keys come back decoded, values as raw views into object_text, which must outlive the result. The
// whole text is validated first, so the walk below can index it without checking for the end. A
// null gives no members.
Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view object_text) {
  auto begin = SingleValueStart(object_text);
  if (!begin) return Fail(begin.error());
  std::vector<std::pair<std::string, std::string_view>> members;
  const char first = object_text[*begin];
  if (first == 'n') return members;
  if (first != '{') return Fail(std::string("json: want object, got ") + KindAt(first));

  // Maps each decoded key to its position in members, so a repeated key is found without a search.
  std::unordered_map<std::string, size_t> index;
  Scanner s(object_text, *begin + 1);
  for (;;) {
    s.SkipWs();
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
    // The index holds its own copy of the key, so the original can be moved out here. For
    // {"a":1,"b":2,"a":3} the result is a with 3, then b with 2.
    if (inserted) {
      members.emplace_back(std::move(key), raw);
    } else {
      members[it->second].second = raw;
    }
    s = Scanner(object_text, *value_end);
  }
}

// Cuts the elements out as raw views into array_text, which must outlive them: [1, {"a":2}] gives
// 1 and {"a":2}, without the blank. As with RawMembers, the text is validated up front and null
// gives an empty list.
Result<std::vector<std::string_view>> RawElements(std::string_view array_text) {
  auto begin = SingleValueStart(array_text);
  if (!begin) return Fail(begin.error());
  std::vector<std::string_view> elements;
  const char first = array_text[*begin];
  if (first == 'n') return elements;
  if (first != '[') return Fail(std::string("json: want array, got ") + KindAt(first));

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

// ---------------------------------------------------------------- Reader

Reader::Reader(const Value& v) : v_(v) {
  // A null passes as an object without members, so later field reads leave their targets as they
  // are.
  if (!v.is_object() && !v.is_null()) err_ = Error(std::string("json: want object, got ") + TypeName(v));
}

// A missing member and a null one both give nullptr, so callers cannot tell them apart. Otherwise
// the pointer leads into v_ itself, not to a copy.
const Value* Reader::Member(const char* key) const {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

// After the first error no further field is read. Calls can therefore be chained without checks in
// between, with Done asked once at the end.
const Value* Reader::Get(const char* key) {
  if (!ok()) return nullptr;
  return Member(key);
}

Reader& Reader::TypeError(const char* key, const char* want, const Value& got) {
  if (ok()) err_ = Error("json: " + Quote(key) + ": want " + want + ", got " + TypeName(got));
  return *this;
}

// Builds the path from the inside out: an inner error json: "b": want string, got number under key
// a becomes json: "a": "b": want string, got number. An error already recorded is kept.
Reader& Reader::Fail(const char* key, const Error& err) {
  if (!ok()) return *this;
  std::string_view inner = err.Text();
  // Nested readers already say "json: "; say it once for the whole path.
  if (inner.starts_with("json: ")) inner.remove_prefix(6);
  err_ = WrapWith(err, "json: " + Quote(key) + ": " + std::string(inner));
  return *this;
}

// Writes to out only when a string was found. An absent or null member, an earlier error or a
// wrong type leaves the caller's default in place, and the other field methods follow the same
// rule.
Reader& Reader::String(const char* key, std::string& out) {
  const Value* m = Get(key);
  if (m == nullptr) return *this;
  if (!m->is_string()) return TypeError(key, "string", *m);
  out = m->get_ref<const std::string&>();
  return *this;
}

Reader& Reader::Int64(const char* key, int64_t& out) {
  const Value* m = Get(key);
  if (m == nullptr) return *this;
  // Must come before is_number_integer, which is true for unsigned values as well. The parser
  // stores numbers without a minus sign as unsigned, so 9223372036854775808 lands here and is
  // refused as too large.
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(key, Error("want integer, got out-of-range number"));
    }
    out = static_cast<int64_t>(u);
  } else if (m->is_number_integer()) {
    out = m->get<int64_t>();
  } else if (m->is_number_float()) {
    // Judged by how the number is stored, not by its value: 1.0 and 1e3 are refused too.
    return Fail(key, Error("want integer, got non-integer number"));
  } else {
    return TypeError(key, "integer", *m);
  }
  return *this;
}

Reader& Reader::Uint64(const char* key, uint64_t& out) {
  const Value* m = Get(key);
  if (m == nullptr) return *this;
  if (m->is_number_unsigned()) {
    out = m->get<uint64_t>();
  } else if (m->is_number_integer()) {
    // Unsigned values were taken by the branch above, and the parser stores a number as signed
    // only when it has a minus sign.
    return Fail(key, Error("want unsigned integer, got negative number"));
  } else if (m->is_number_float()) {
    return Fail(key, Error("want unsigned integer, got non-integer number"));
  } else {
    return TypeError(key, "unsigned integer", *m);
  }
  return *this;
}

Reader& Reader::Double(const char* key, double& out) {
  const Value* m = Get(key);
  if (m == nullptr) return *this;
  if (!m->is_number()) return TypeError(key, "number", *m);
  // Integers are accepted as well; those beyond 2^53 may be rounded.
  out = m->get<double>();
  return *this;
}

Reader& Reader::Bool(const char* key, bool& out) {
  const Value* m = Get(key);
  if (m == nullptr) return *this;
  if (!m->is_boolean()) return TypeError(key, "boolean", *m);
  out = m->get<bool>();
  return *this;
}

Reader& Reader::StringList(const char* key, std::vector<std::string>& out) {
  const Value* m = Get(key);
  if (m == nullptr) return *this;
  if (!m->is_array()) return TypeError(key, "array", *m);
  // Filled on the side and moved into out at the end, so an error halfway leaves out untouched. On
  // success the former contents of out are replaced, not extended.
  std::vector<std::string> list;
  list.reserve(m->size());
  for (size_t i = 0; i < m->size(); ++i) {
    const Value& e = (*m)[i];
    if (e.is_null()) {
      list.emplace_back();  // null leaves the element empty, as for a field
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const std::string&>());
    } else {
      // Get has already ruled out an earlier error, so err_ can be set directly. The index becomes
      // part of the quoted name, such as "tags[2]".
      err_ = Error("json: " + Quote(std::string(key) + "[" + std::to_string(i) + "]") +
                   ": want string, got " + TypeName(e));
      return *this;
    }
  }
  out = std::move(list);
  return *this;
}

// Goes through a temporary optional, which stays empty when the member is absent, null or invalid,
// so out changes only for a time that was parsed.
Reader& Reader::Time(const char* key, velmora::Time& out) {
  std::optional<velmora::Time> t;
  OptionalTime(key, t);
  if (t) out = *t;
  return *this;
}

Reader& Reader::OptionalTime(const char* key, std::optional<velmora::Time>& out) {
  const Value* m = Get(key);
  if (m == nullptr) return *this;
  if (!m->is_string()) return TypeError(key, "string", *m);
  auto t = velmora::Time::ParseRFC3339(m->get_ref<const std::string&>());
  if (!t) return Fail(key, t.error());
  out = *t;
  return *this;
}

Status Reader::Done() const {
  if (err_.Empty()) return Ok();
  // Qualified because Reader has a Fail of its own, which would be found first.
  return ::velmora::Fail(err_);
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::binary: return "binary";
    case Value::value_t::discarded: return "discarded";
  }
  return "unknown";
}

Object StringListOrNull(const std::vector<std::string>& list) {
  // A default Object is null, so an empty list is written as null and not as [].
  if (list.empty()) return Object();
  return Object(list);
}

// ---------------------------------------------------------------- ArrayStream

namespace {

// Bytes that end a number or a word such as true when it is an array element of its own.
bool IsStructural(char c) {
  return c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':' || IsWs(c);
}

// Where in 64 bytes the quotes, backslashes and brackets are, one bit each.
struct BlockMasks {
  // Bit k stands for byte k of the block, so the lowest set bit is the earliest byte.
  uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

// Reads exactly 64 bytes from p, all of which must be there; no alignment is needed.
BlockMasks Masks(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // '[' and '{' differ only in 0x20, and so do ']' and '}'.
  const __m128i case_bit = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Only 0x5B and 0x7B fold to 0x7B, so no other byte passes for an opening bracket, and
    // likewise for the closing ones. Quotes and backslashes are compared unfolded, since the extra
    // bit would turn byte 0x02 into a quote.
    const __m128i folded = _mm_or_si128(v, case_bit);
    const int shift = 16 * k;
    m.quote |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
    m.backslash |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)))) << shift;
    m.open |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, open)))) << shift;
    m.close |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, close)))) << shift;
  }
#else
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t(1) << k;
    if (p[k] == '"') m.quote |= bit;
    if (p[k] == '\\') m.backslash |= bit;
    if (p[k] == '{' || p[k] == '[') m.open |= bit;
    if (p[k] == '}' || p[k] == ']') m.close |= bit;
  }
#endif
  return m;
}

// The bytes that a backslash escapes: the one after each backslash that
// starts or continues an odd run. *carry says the block before ended in an
// escaping backslash, and is set for the next block. (simdjson's method.)
uint64_t Escaped(uint64_t backslash, bool& carry) {
  // Shown on backslashes at bytes 1 and 2, mask 0110, without a carry: codes comes out as 0010,
  // the backslash that escapes, and escaped as 0100, the one it escapes. Byte 3 stays free, so a
  // quote there is a real one.
  const uint64_t in_carry = carry ? 1 : 0;
  if (backslash == 0) {
    carry = false;
    return in_carry;
  }
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;
  // A first byte that is escaped from the block before cannot start an escape itself, so it is
  // taken out.
  const uint64_t potential = backslash & ~in_carry;
  const uint64_t codes = (((potential << 1) | kOdd) - potential) ^ kOdd;
  const uint64_t escaped = codes ^ (backslash | in_carry);
  // An escaping backslash at byte 63 has its target in the next block.
  carry = ((codes & backslash) >> 63) != 0;
  return escaped;
}

// Bit k set when an odd number of bits at or below k are: from an opening
// quote up to, not including, its closing one.
uint64_t PrefixXor(uint64_t x) {
  // Each step doubles the distance covered, so six reach all 64 bits. Quotes at bits 1 and 4 give
  // bits 1, 2 and 3.
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The first index at or after i whose byte is one of Cs, s.size() when none.
template <char... Cs>
size_t FindAny(std::string_view s, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Gathers one compare per character in Cs, so a byte counts as a hit if it equals one of them.
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    if (((s[i] == Cs) || ...)) return i;
  }
  return i;
}

// Wraps the shared error, so the message can state the bound while the cause stays
// ErrElementTooLarge.
Error TooLarge(size_t bound) {
  return WrapWith(ErrElementTooLarge, "json: an array element of more than " + std::to_string(bound) + " bytes");
}

}  // namespace

const Error ErrElementTooLarge = Error::Sentinel("json: element too large");

ArrayStream::ArrayStream(size_t max_element) : max_element_(max_element) {}

// Pieces may be cut anywhere, even inside an escape or a number, since the members carry over what
// was seen. Elements are only cut out, not validated; that is left to each. The view it receives
// lies in piece or in held_ and must not be kept after the call. Nothing is rolled back on an
// error, so a stream that failed must not be fed again.
Status ArrayStream::Feed(std::string_view piece, const Each& each) {
  size_t i = 0;
  const size_t n = piece.size();
  // Where the element in progress starts in this piece; 0 when it began in
  // an earlier one and its first bytes wait in held_.
  size_t begin = 0;
  while (i < n) {
    const char c = piece[i];
    switch (state_) {
      case State::kStart:
        if (IsWs(c)) {
          ++i;
          continue;
        }
        if (c == '[') {
          state_ = State::kFirst;
          ++i;
          continue;
        }
        // The position does not move, so this same byte is seen again under the new state and
        // becomes the first one held.
        state_ = State::kOther;
        continue;
      case State::kOther:
        // Checked before the append, so the collected text stays within the bound. The subtraction
        // n - i cannot wrap, as the loop runs only while i < n.
        if (held_.size() + (n - i) > max_element_) {
          return Fail(WrapWith(ErrElementTooLarge, "json: a value of more than " + std::to_string(max_element_) + " bytes"));
        }
        held_.append(piece.substr(i));
        return Ok();
      case State::kDone:
        return Ok();  // what follows the array is not read
      case State::kFirst:
      case State::kNext:
      case State::kAfter:
        if (IsWs(c)) {
          ++i;
          continue;
        }
        if (state_ == State::kAfter) {
          if (c == ',') {
            state_ = State::kNext;
            ++i;
            continue;
          }
          if (c == ']') {
            state_ = State::kDone;
            ++i;
            continue;
          }
          return Fail("invalid character " + QuoteChar(c) + " after array element");
        }
        if (c == ']') {
          // An empty array may close at once, but after a comma an element has to follow, so [1,]
          // is refused.
          if (state_ == State::kFirst) {
            state_ = State::kDone;
            ++i;
            continue;
          }
          return Fail("invalid character " + QuoteChar(c) + " looking for beginning of value");
        }
        state_ = State::kElement;
        // The opening byte is recorded in the state below and then stepped over, so the search for
        // the end starts at the second byte.
        begin = i;
        stack_.clear();
        in_string_ = escaped_ = false;
        scalar_ = false;
        if (c == '{' || c == '[') {
          stack_.push_back(c);
        } else if (c == '"') {
          in_string_ = true;
        } else {
          // Any other byte is taken as the start of a number or word, even one that can begin no
          // value; the callback gets to see it.
          scalar_ = true;
        }
        ++i;
        continue;
      case State::kElement:
        break;
    }
    // Inside an element: find where it ends, jumping to the next byte that
    // can matter (a large list passes through here whole).
    bool complete = false;
    size_t end = i;
    while (!complete && i < n) {
      // For containers only: a string or number that is itself the element ends without a bracket,
      // which this path would miss. Blocks need 64 bytes left in the piece, and the tail goes
      // through the slower steps below.
      if (!stack_.empty() && i + 64 <= n) {
        // Sixteen-byte compares over blocks of 64 for the bytes that can
        // matter; strings and escapes as bit masks, brackets one by one.
        const BlockMasks m = Masks(piece.data() + i);
        // escaped_ is both input and output here: it enters with the state left by the byte before
        // and leaves with the state after byte 63.
        const uint64_t escaped = Escaped(m.backslash, escaped_);
        // The prefix alone assumes the block starts outside a string. If it starts inside, all
        // bits flip: a lone quote at bit 3 then marks bits 0 to 2 as string text.
        const uint64_t inside = PrefixXor(m.quote & ~escaped) ^ (in_string_ ? ~uint64_t(0) : 0);
        // Visits brackets from the lowest bit up, which is text order; brackets & (brackets - 1)
        // clears the one just handled.
        for (uint64_t brackets = (m.open | m.close) & ~inside; brackets != 0; brackets &= brackets - 1) {
          const size_t at = i + static_cast<size_t>(__builtin_ctzll(brackets));
          const char b = piece[at];
          if (b == '{' || b == '[') {
            if (stack_.size() + 1 >= kMaxDepth) return Fail("exceeded max depth");
            stack_.push_back(b);
            continue;
          }
          // The stack cannot be empty here, as the path starts with an open container and leaves
          // the loop once the last one closes.
          const bool matches = (b == '}') == (stack_.back() == '{');
          if (matches) stack_.pop_back();
          if (!matches || stack_.empty()) {
            complete = true;
            end = at + 1;
            break;
          }
        }
        if (complete) {
          // The masks looked beyond the element's end, so escaped_ may describe a byte of later
          // text. Scanning resumes right after the element, not after the block.
          in_string_ = escaped_ = false;
          i = end;
          break;
        }
        // The last bit tells whether the next block begins within a string. A closing quote at
        // byte 63 leaves it clear.
        in_string_ = (inside >> 63) != 0;
        i += 64;
        continue;
      }
      if (in_string_) {
        // The escaped byte is stepped over unseen, so an escaped quote does not end the string. It
        // may be the first byte of a new piece, with its backslash in the one before.
        if (escaped_) {
          escaped_ = false;
          if (++i == n) break;
        }
        i = FindAny<'"', '\\'>(piece, i);
        if (i == n) break;
        if (piece[i] == '\\') {
          escaped_ = true;
          ++i;
          continue;
        }
        in_string_ = false;
        ++i;
        // No open container means the string was the whole element; otherwise the search goes on
        // behind it.
        if (stack_.empty()) {
          complete = true;
          end = i;
        }
        continue;
      }
      if (scalar_) {
        while (i < n && !IsStructural(piece[i])) ++i;
        // A number cut by the end of a piece may go on in the next, 12 then 34, so it is finished
        // only when a structural byte is seen. That byte stays unread for the kAfter state.
        if (i == n) break;
        complete = true;
        end = i;
        continue;
      }
      i = FindAny<'"', '{', '}', '[', ']'>(piece, i);
      if (i == n) break;
      const char b = piece[i++];
      if (b == '"') {
        in_string_ = true;
      } else if (b == '{' || b == '[') {
        // One level less than a whole text may have: the array is the first.
        if (stack_.size() + 1 >= kMaxDepth) return Fail("exceeded max depth");
        stack_.push_back(b);
      } else {
        // A bracket that does not match still ends the element, whose
        // decoder then reports the fault.
        const bool matches = (b == '}') == (stack_.back() == '{');
        if (matches) stack_.pop_back();
        if (!matches || stack_.empty()) {
          complete = true;
          end = i;
        }
      }
    }
    if (!complete) break;  // the piece ended inside the element
    std::string_view element;
    // An element that lies whole within this piece is passed on without a copy. Otherwise its
    // rest, from the start of the piece, is joined to the bytes already held.
    if (held_.empty()) {
      element = piece.substr(begin, end - begin);
    } else {
      held_.append(piece.substr(0, end));
      element = held_;
    }
    if (element.size() > max_element_) {
      return Fail(TooLarge(max_element_));
    }
    // Must run before held_ is cleared, since element may be a view of it. An error from the
    // callback ends the feed at once.
    VELMORA_TRY(each(element));
    held_.clear();
    state_ = State::kAfter;
  }
  if (state_ == State::kElement) {
    // An element in progress has left at least one byte in held_, so an empty held_ means that it
    // began in this piece.
    const size_t from = held_.empty() ? begin : 0;
    // Refuses an oversized element as soon as it passes the bound, without waiting for its end.
    // Exactly max_element_ bytes are still allowed.
    if (held_.size() + (n - from) > max_element_) {
      return Fail(TooLarge(max_element_));
    }
    held_.append(piece.substr(from));
  }
  return Ok();
}

Status ArrayStream::Finish() {
  // To be called after the last piece. Input of nothing but whitespace is no error, and neither is
  // text that was no array, which has been gathered in held_. In the remaining states the array
  // was cut off.
  if (state_ == State::kDone || state_ == State::kStart || state_ == State::kOther) return Ok();
  return Fail(kUnexpectedEnd);
}

}  // namespace velmora::json
