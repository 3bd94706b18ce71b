// Reading the fields of a simdjson document with the house's reading rules,
// for the callers that parse with simdjson for speed (transcript lines, the
// task cache): a member that is absent or null is not there and leaves what
// it would set unchanged; a member of another JSON type fails (false), which
// such a caller takes as "skip this record" or "read it the slow way";
// integers are integer literals in the int64 range only, as json::Reader
// takes them. A repeated key reads as its last occurrence, as decoding does,
// unless the caller asks for the first. Everything read refers to the
// document, which must outlive it and not be parsed into meanwhile; the
// functions themselves keep no state and are safe across threads.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/timefmt.h"

namespace velmora::json {

// An object, or nothing where the value is absent or null. A member of
// nothing is absent, so a chain of lookups needs no check at each level.
using Node = std::optional<simdjson::dom::object>;

// Which member of a repeated key a lookup reads.
enum class Repeated { kLast, kFirst };

// The member named key; nullopt when it is absent or null, or n is nothing.
std::optional<simdjson::dom::element> Member(const Node& n, std::string_view key,
                                             Repeated which = Repeated::kLast);

// One value read as a type: true with out set when v is of that type, false
// with out unchanged when it is not.
inline bool ReadString(simdjson::dom::element v, std::string_view& out) {
  if (v.type() != simdjson::dom::element_type::STRING) return false;
  out = v.get_string().value_unsafe();
  return true;
}
// Assigns into out, which keeps its buffer.
inline bool ReadString(simdjson::dom::element v, std::string& out) {
  std::string_view text;
  if (!ReadString(v, text)) return false;
  out.assign(text);
  return true;
}
// A fraction, an exponent or an integer past the int64 range is not an integer.
inline bool ReadInt64(simdjson::dom::element v, int64_t& out) {
  if (v.type() != simdjson::dom::element_type::INT64) return false;
  out = v.get_int64().value_unsafe();
  return true;
}
inline bool ReadBool(simdjson::dom::element v, bool& out) {
  if (v.type() != simdjson::dom::element_type::BOOL) return false;
  out = v.get_bool().value_unsafe();
  return true;
}
// An object, or null read as nothing.
bool ReadNode(simdjson::dom::element v, Node& out);
// A list of strings, a null element read as "" (as Reader::StringList reads
// it). Fills out in place, reusing the strings it holds; on false out may
// hold part of the list.
bool ReadStringList(simdjson::dom::element v, std::vector<std::string>& out);
// An RFC 3339 time (as Reader::Time reads it).
bool ReadTime(simdjson::dom::element v, Time& out);

// The member named key read the same way; absent or null is true with out
// unchanged.
bool GetString(const Node& n, std::string_view key, std::string_view& out, Repeated which = Repeated::kLast);
bool GetInt64(const Node& n, std::string_view key, int64_t& out, Repeated which = Repeated::kLast);
// The same, telling whether the member was there.
bool GetInt64(const Node& n, std::string_view key, std::optional<int64_t>& out,
              Repeated which = Repeated::kLast);
bool GetBool(const Node& n, std::string_view key, bool& out, Repeated which = Repeated::kLast);
bool GetNode(const Node& n, std::string_view key, Node& out, Repeated which = Repeated::kLast);

}  // namespace velmora::json
