// The JSON writer: one place for the writing rules of every record on the
// wire and on disk (compact, keys in the order given, <>& and U+2028/U+2029
// escaped, invalid UTF-8 replaced), so that what the worker writes matches
// byte for byte whatever the record was built from. Free functions over
// their arguments only: safe across threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json_value.h"

namespace velmora::json {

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

// Writing helpers for "omitted when empty" members.
inline void PutIfNotEmpty(Object& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
// Lists that are not omittable are written as null when empty.
Object StringListOrNull(const std::vector<std::string>& list);

}  // namespace velmora::json
