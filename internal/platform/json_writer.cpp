#include "internal/platform/json_writer.h"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/platform/text.h"

namespace velmora::json {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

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
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed: bytes from 0x80 on are negative, so this also finds non-ASCII.
    __m128i stop = _mm_cmplt_epi8(v, space);
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, amp));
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
    if (d.rune == kRuneError && d.size == 1) {
      escape("\\ufffd", 6);
      ++i;
      continue;
    }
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
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string e(sci);
    const size_t n = e.size();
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
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const long point = exp + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

namespace {

template <typename J>
void EncodeTo(std::string& out, const J& v) {
  switch (v.type()) {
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

Object StringListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return Object();
  return Object(list);
}

}  // namespace velmora::json
