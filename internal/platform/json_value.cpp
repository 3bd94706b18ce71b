/*
 * Names JSON types for error texts by two routes: from the type tag of a parsed value, or from the
 * first byte of raw text without parsing it. The two must agree on the same value.
 */
#include "internal/platform/json_value.h"

namespace velmora::json {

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

const char* RawTypeName(std::string_view raw) {
  // front() on an empty view is undefined, so empty text takes the null branch instead.
  switch (raw.empty() ? 'n' : raw.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't': case 'f': return "boolean";
    case 'n': return "null";
    // A digit or minus sign lands here.
    default: return "number";
  }
}

}  // namespace velmora::json
