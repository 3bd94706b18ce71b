/*
 * Looks up object members and converts them to plain types. The Get functions share GetWith, which
 * finds the value with Member and hands it to a reader only if it is there and not null; so false
 * means a wrong type or an unreadable value, never a missing member.
 */
#include "internal/platform/simdjson_read.h"

namespace velmora::json {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::optional<element> Member(const Node& n, std::string_view key, Repeated which) {
  if (!n) return std::nullopt;
  std::optional<element> found;
  if (which == Repeated::kFirst) {
    element e;
    // at_key stops at the first match, so the last occurrence needs the full scan below.
    if (n->at_key(key).get(e) == simdjson::SUCCESS) found = e;
  } else {
    for (auto field : *n) {
      if (field.key == key) found = field.value;
    }
  }
  // Tested after the choice of occurrence: with "r":2,"r":null the last one is null, so the result
  // is nullopt and the 2 is not used.
  if (found && found->is_null()) return std::nullopt;
  return found;
}

bool ReadNode(element v, Node& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.type() != element_type::OBJECT) return false;
  out = v.get_object().value_unsafe();
  return true;
}

bool ReadStringList(element v, std::vector<std::string>& out) {
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS) return false;
  size_t n = 0;
  for (element e : array) {
    std::string_view text;
    // A null element skips ReadString and leaves text empty, which gives "".
    if (!e.is_null() && !ReadString(e, text)) return false;
    // Overwrites existing strings before adding new ones; with four held and three read, the
    // resize drops the fourth.
    if (n < out.size()) {
      out[n].assign(text);
    } else {
      out.emplace_back(text);
    }
    ++n;
  }
  out.resize(n);
  return true;
}

bool ReadTime(element v, Time& out) {
  std::string_view text;
  if (!ReadString(v, text)) return false;
  // Parsed into a temporary, so a malformed time leaves out as it was.
  auto t = Time::ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

namespace {

// A member read by read; absent or null is true with out unchanged.
template <typename T, typename Read>
bool GetWith(const Node& n, std::string_view key, T& out, Repeated which, Read read) {
  std::optional<element> v = Member(n, key, which);
  return !v || read(*v, out);
}

}  // namespace

bool GetString(const Node& n, std::string_view key, std::string_view& out, Repeated which) {
  // ReadString is overloaded, so its bare name could not be deduced as GetWith's reader; the
  // lambda picks the string_view form.
  return GetWith(n, key, out, which, [](element v, std::string_view& o) { return ReadString(v, o); });
}

bool GetInt64(const Node& n, std::string_view key, int64_t& out, Repeated which) {
  return GetWith(n, key, out, which, ReadInt64);
}

bool GetInt64(const Node& n, std::string_view key, std::optional<int64_t>& out, Repeated which) {
  return GetWith(n, key, out, which, [](element v, std::optional<int64_t>& o) {
    // Read into a local first, so o gets a value only on success and an absent member stays
    // distinct from 0.
    int64_t i;
    if (!ReadInt64(v, i)) return false;
    o = i;
    return true;
  });
}

bool GetBool(const Node& n, std::string_view key, bool& out, Repeated which) {
  return GetWith(n, key, out, which, ReadBool);
}

bool GetNode(const Node& n, std::string_view key, Node& out, Repeated which) {
  return GetWith(n, key, out, which, ReadNode);
}

}  // namespace velmora::json
