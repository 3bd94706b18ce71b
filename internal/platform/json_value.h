// JSON values in memory and the names of their types. Value is what the
// readers give (keys in ascending byte order); Object is what writers build
// (keys in the order they were set), so that a record's text keeps its
// fields in the order the record lists them. Plain types: safe across
// threads as far as nlohmann's values are.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::json {

using Value = nlohmann::json;         // read side
using Object = nlohmann::ordered_json;  // write side: keys keep insertion order

// Type name of a JSON value for error texts: "string", "number", "object", ...
const char* TypeName(const Value& v);
// The same name for a value held as its exact text (a span of RawMembers or
// RawElements), judged by its first byte; "" reads as "null".
const char* RawTypeName(std::string_view raw);

}  // namespace velmora::json
