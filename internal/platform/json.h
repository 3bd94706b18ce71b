// JSON on the wire: one place for the writing rules (compact, keys in the
// order given, <>& and U+2028/U+2029 escaped, invalid UTF-8 replaced) and the
// strict reading rules (wrong type is an error, integers must be integer
// literals in range, absent or null leaves the zero value). Raw members are
// kept as the exact text received through the span scanner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/platform/error.h"
#include "internal/platform/timefmt.h"

namespace velmora::json {

using Value = nlohmann::json;         // read side
using Object = nlohmann::ordered_json;  // write side: keys keep insertion order

// Compact text of v with the wire escaping rules: object keys in the order
// v holds them (insertion order for Object, ascending bytes for Value);
// "<", ">", "&", U+2028, U+2029, \b and \f as \u escapes; each byte that is
// not valid UTF-8 as \ufffd; floats in their shortest form, without a
// fraction when integral (1.0 -> 1) and in exponent form below 1e-6 and from
// 1e21 on. NaN and infinities, which JSON cannot hold, are written as null.
std::string Encode(const Object& v);
std::string Encode(const Value& v);
// Appends s as a string literal with the escaping rules of Encode.
void AppendString(std::string& out, std::string_view s);
// The same for writers that size their buffer once for many values: writes
// the literal at p, which must have room for StringBound(s) bytes, and
// returns the end of what it wrote.
inline size_t StringBound(std::string_view s) { return 6 * s.size() + 2; }  // "\u00XX" per byte
char* WriteString(char* p, std::string_view s);
// Appends a number as Encode writes a float (shortest form, null when not finite).
void AppendDouble(std::string& out, double f);
// The escaping pass alone, over JSON text another writer produced (for
// example nlohmann's dump): applies the string rules of Encode and leaves
// everything outside strings as it is.
std::string EscapeWire(std::string_view compact);

// Index just past the JSON value that starts at or after pos (leading white
// space skipped). Checks the grammar (brackets, strings and their escapes,
// numbers, literals) but not the UTF-8 inside strings. Fails with
// "unexpected end of JSON input" on truncated text, "invalid character ..."
// on a syntax error and "exceeded max depth" beyond 512 nested containers.
[[nodiscard]] Result<size_t> ValueEnd(std::string_view text, size_t pos = 0);
// Parses the first JSON value of text; whatever follows it is ignored.
// Strings are read as Go reads them: a byte that is not valid UTF-8 and an
// unpaired surrogate escape each become U+FFFD.
[[nodiscard]] Result<Value> ParseFirst(std::string_view text);
// Parses text that must be exactly one JSON value (white space around it allowed).
[[nodiscard]] Result<Value> Parse(std::string_view text);
// The exact text of each member of the object that text holds (exactly one
// value, white space around it allowed), keys decoded, in order of first
// appearance; a repeated key keeps the last value, as decoding does. A member
// whose value is null is present with the text "null"; text "null" gives none.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string_view>>> RawMembers(std::string_view object_text);
// The exact text of each element of the array that text holds ("null" gives none).
[[nodiscard]] Result<std::vector<std::string_view>> RawElements(std::string_view array_text);

// In the cause chain of ArrayStream's error for an element past its bound.
extern const Error ErrElementTooLarge;

// Splits a JSON array that arrives in pieces (an HTTP body) into the exact
// text of each element as soon as it is complete, holding at most the one
// element in progress. It checks the array's own punctuation; what is inside
// an element is left to the element's decoder, which sees every fault there.
// Text that does not start with an array is kept whole instead (not_array()),
// so that the caller can read it as before. Not thread-safe.
class ArrayStream {
 public:
  using Each = std::function<Status(std::string_view element)>;
  // max_element bounds one element, and the text kept when it is not an array.
  explicit ArrayStream(size_t max_element);
  // Takes the next piece; calls each for every element it completes. Fails
  // with each's error, on bad punctuation or when an element passes the bound.
  [[nodiscard]] Status Feed(std::string_view piece, const Each& each);
  // At the end of the text: fails with "unexpected end of JSON input" when
  // the array was not closed. What follows the closing bracket is ignored.
  [[nodiscard]] Status Finish();
  // The text did not start with "[": text() holds all of it.
  bool not_array() const { return state_ == State::kStart || state_ == State::kOther; }
  std::string_view text() const { return held_; }

 private:
  enum class State { kStart, kOther, kFirst, kNext, kAfter, kElement, kDone };
  size_t max_element_;
  State state_ = State::kStart;
  std::string held_;   // the element in progress, or the text that is not an array
  std::string stack_;  // open brackets of the element in progress
  bool in_string_ = false, escaped_ = false, scalar_ = false;
};

// Strict field reader over one object. The first failure is kept and later
// reads are skipped; Done() returns it. Absent keys and null leave `out`
// unchanged. Errors read like `json: "cursor": want unsigned integer, got string`.
// Integer fields take only integer literals in range (1.0, 1e3 and, for
// Uint64, -1 fail); Double takes any number; a null element of a string list
// reads as "". The Reader refers to v, which must outlive it.
class Reader {
 public:
  // Fails (Done) when v is neither an object nor null.
  explicit Reader(const Value& v);

  Reader& String(const char* key, std::string& out);
  Reader& Int64(const char* key, int64_t& out);
  Reader& Uint64(const char* key, uint64_t& out);
  Reader& Double(const char* key, double& out);
  Reader& Bool(const char* key, bool& out);
  Reader& StringList(const char* key, std::vector<std::string>& out);
  Reader& Time(const char* key, velmora::Time& out);
  Reader& OptionalTime(const char* key, std::optional<velmora::Time>& out);
  // The member's value when present and not null, else nullptr.
  const Value* Member(const char* key) const;
  // Records an error against a key (for nested decoders).
  Reader& Fail(const char* key, const Error& err);

  bool ok() const { return err_.Empty(); }
  [[nodiscard]] Status Done() const;

 private:
  const Value* Get(const char* key);
  Reader& TypeError(const char* key, const char* want, const Value& got);
  const Value& v_;
  Error err_;
};

// Type name of a JSON value for error texts: "string", "number", "object", ...
const char* TypeName(const Value& v);

// Writing helpers for "omitted when empty" members.
inline void PutIfNotEmpty(Object& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
// Lists that are not omittable are written as null when empty.
Object StringListOrNull(const std::vector<std::string>& list);

}  // namespace velmora::json
