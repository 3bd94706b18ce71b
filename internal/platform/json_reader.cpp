/*
 * Copies the members of one parsed JSON object into typed variables through chained calls. Each
 * typed read looks its member up with Get, which gives nullptr for an absent or null member and
 * also once an error is held, so in both cases the output stays as it was. The error is the only
 * state that changes between calls. Outputs read before a failure keep their new values, so a
 * caller must check Done() before relying on the record as a whole.
 */
#include "internal/platform/json_reader.h"

#include <limits>

#include "internal/platform/text.h"

namespace velmora::json {

Reader::Reader(const Value& v) : v_(v) {
  // Null passes here, and Member then finds nothing in it, so null reads like an empty object.
  if (!v.is_object() && !v.is_null()) err_ = Error(std::string("json: want object, got ") + TypeName(v));
}

// Unlike Get, this ignores a held error. The pointer refers into v_ and lives no longer than it.
const Value* Reader::Member(const char* key) const {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end() || it->is_null()) return nullptr;
  return &*it;
}

const Value* Reader::Get(const char* key) {
  if (!ok()) return nullptr;
  return Member(key);
}

Reader& Reader::TypeError(const char* key, const char* want, const Value& got) {
  if (ok()) err_ = Error("json: " + Quote(key) + ": want " + want + ", got " + TypeName(got));
  return *this;
}

Reader& Reader::Fail(const char* key, const Error& err) {
  if (!ok()) return *this;
  std::string_view inner = err.Text();
  // Nested readers already say "json: "; say it once for the whole path.
  if (inner.starts_with("json: ")) inner.remove_prefix(6);
  // Under key "a", an inner error of json: "b": want string becomes json: "a": "b": want string.
  err_ = WrapWith(err, "json: " + Quote(key) + ": " + std::string(inner));
  return *this;
}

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
  // Unsigned must be tested first, because is_number_integer holds for unsigned values too.
  // Without the range check 9223372036854775808, one past the maximum, would turn negative in the
  // cast.
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(key, Error("want integer, got out-of-range number"));
    }
    out = static_cast<int64_t>(u);
  } else if (m->is_number_integer()) {
    out = m->get<int64_t>();
  } else if (m->is_number_float()) {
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
  out = m->get<double>();
  // The writer gives negative zero as "-0", which parses as the integer 0:
  // its sign cannot survive a round trip, so it is dropped on every read
  // and a record reads back as it was written.
  if (out == 0) out = 0;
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
  // Filled aside, so that a bad element leaves out untouched; on success the old contents are
  // replaced, not appended to.
  std::vector<std::string> list;
  list.reserve(m->size());
  for (size_t i = 0; i < m->size(); ++i) {
    const Value& e = (*m)[i];
    if (e.is_null()) {
      list.emplace_back();  // null leaves the element empty, as for a field
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const std::string&>());
    } else {
      // Set without an ok() check, since Get returns a member only while no error is held. The
      // index goes inside the quotes, as in "tags[2]".
      err_ = Error("json: " + Quote(std::string(key) + "[" + std::to_string(i) + "]") +
                   ": want string, got " + TypeName(e));
      return *this;
    }
  }
  out = std::move(list);
  return *this;
}

Reader& Reader::Time(const char* key, velmora::Time& out) {
  std::optional<velmora::Time> t;
  // The result needs no check: on failure the error is already held and t stays empty.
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
  // Qualified because the member Fail hides the namespace's function of that name.
  return ::velmora::Fail(err_);
}

}  // namespace velmora::json
