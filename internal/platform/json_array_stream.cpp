#include "internal/platform/json_array_stream.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>

#include "internal/platform/json_scanner.h"

namespace velmora::json {

namespace {

bool IsStructural(char c) {
  return c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':' || IsSpace(c);
}

// Where in 64 bytes the quotes, backslashes and brackets are, one bit each.
struct BlockMasks {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

BlockMasks Masks(const char* p) {
  BlockMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // '[' and '{' differ only in 0x20, and so do ']' and '}'.
  const __m128i case_bit = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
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
  const uint64_t in_carry = carry ? 1 : 0;
  if (backslash == 0) {
    carry = false;
    return in_carry;
  }
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;
  const uint64_t potential = backslash & ~in_carry;
  const uint64_t codes = (((potential << 1) | kOdd) - potential) ^ kOdd;
  const uint64_t escaped = codes ^ (backslash | in_carry);
  carry = ((codes & backslash) >> 63) != 0;
  return escaped;
}

// Bit k set when an odd number of bits at or below k are: from an opening
// quote up to, not including, its closing one.
uint64_t PrefixXor(uint64_t x) {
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

Error TooLarge(size_t bound) {
  return WrapWith(ErrElementTooLarge, "json: an array element of more than " + std::to_string(bound) + " bytes");
}

}  // namespace

const Error ErrElementTooLarge = Error::Sentinel("json: element too large");

ArrayStream::ArrayStream(size_t max_element) : max_element_(max_element) {}

Status ArrayStream::Feed(std::string_view piece, const Each& each) {
  size_t i = 0;
  const size_t n = piece.size();
  // Where the element in progress starts in this piece; 0 when it began in
  // an earlier one and its first bytes wait in held_.
  size_t begin = 0;
  // Up to here the bytes are read one by one: the block that starts
  // earlier holds a backslash outside a string.
  size_t bytewise_until = 0;
  while (i < n) {
    const char c = piece[i];
    switch (state_) {
      case State::kStart:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c == '[') {
          state_ = State::kFirst;
          ++i;
          continue;
        }
        state_ = State::kOther;
        continue;
      case State::kOther:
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
        if (IsSpace(c)) {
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
          return Fail(InvalidCharacter(c, "after array element"));
        }
        if (c == ']') {
          if (state_ == State::kFirst) {
            state_ = State::kDone;
            ++i;
            continue;
          }
          return Fail(InvalidCharacter(c, "looking for beginning of value"));
        }
        state_ = State::kElement;
        begin = i;
        stack_.clear();
        in_string_ = escaped_ = false;
        scalar_ = false;
        if (c == '{' || c == '[') {
          stack_.push_back(c);
        } else if (c == '"') {
          in_string_ = true;
        } else {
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
      if (!stack_.empty() && i + 64 <= n && i >= bytewise_until) {
        // Sixteen-byte compares over blocks of 64 for the bytes that can
        // matter; strings and escapes as bit masks, brackets one by one.
        const BlockMasks m = Masks(piece.data() + i);
        bool carry = escaped_;
        const uint64_t escaped = Escaped(m.backslash, carry);
        const uint64_t inside = PrefixXor(m.quote & ~escaped) ^ (in_string_ ? ~uint64_t(0) : 0);
        // The masks take every backslash for an escape, but outside a
        // string one escapes nothing (the element is broken, and its
        // decoder says so): where the element ends must not depend on
        // where the pieces end, so such a block is read byte by byte. The
        // masks are right up to the first such backslash, which is how it
        // is found.
        if ((m.backslash & ~inside) != 0) {
          bytewise_until = i + 64;
          continue;
        }
        escaped_ = carry;
        for (uint64_t brackets = (m.open | m.close) & ~inside; brackets != 0; brackets &= brackets - 1) {
          const size_t at = i + static_cast<size_t>(__builtin_ctzll(brackets));
          const char b = piece[at];
          if (b == '{' || b == '[') {
            if (stack_.size() + 1 >= kMaxDepth) return Fail("exceeded max depth");
            stack_.push_back(b);
            continue;
          }
          const bool matches = (b == '}') == (stack_.back() == '{');
          if (matches) stack_.pop_back();
          if (!matches || stack_.empty()) {
            complete = true;
            end = at + 1;
            break;
          }
        }
        if (complete) {
          in_string_ = escaped_ = false;
          i = end;
          break;
        }
        in_string_ = (inside >> 63) != 0;
        i += 64;
        continue;
      }
      if (in_string_) {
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
        if (stack_.empty()) {
          complete = true;
          end = i;
        }
        continue;
      }
      if (scalar_) {
        while (i < n && !IsStructural(piece[i])) ++i;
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
    if (held_.empty()) {
      element = piece.substr(begin, end - begin);
    } else {
      held_.append(piece.substr(0, end));
      element = held_;
    }
    if (element.size() > max_element_) {
      return Fail(TooLarge(max_element_));
    }
    VELMORA_TRY(each(element));
    held_.clear();
    state_ = State::kAfter;
  }
  if (state_ == State::kElement) {
    const size_t from = held_.empty() ? begin : 0;
    if (held_.size() + (n - from) > max_element_) {
      return Fail(TooLarge(max_element_));
    }
    held_.append(piece.substr(from));
  }
  return Ok();
}

Status ArrayStream::Finish() {
  if (state_ == State::kDone || state_ == State::kStart || state_ == State::kOther) return Ok();
  return Fail(kUnexpectedEnd);
}

}  // namespace velmora::json
