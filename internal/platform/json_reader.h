// The strict JSON reader: one place for the reading rules of every record
// (wrong type is an error, integers must be integer literals in range,
// absent or null leaves the zero value), so that a record that decodes here
// decodes the same everywhere in the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json_value.h"
#include "internal/platform/timefmt.h"

namespace velmora::json {

// Strict field reader over one object. The first failure is kept and later
// reads are skipped; Done() returns it. Absent keys and null leave `out`
// unchanged. Errors read like `json: "cursor": want unsigned integer, got string`.
// Integer fields take only integer literals in range (1.0, 1e3 and, for
// Uint64, -1 fail); Double takes any number, negative zero as zero; a null
// element of a string list reads as "". The Reader refers to v, which must
// outlive it. Not thread-safe.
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

}  // namespace velmora::json
