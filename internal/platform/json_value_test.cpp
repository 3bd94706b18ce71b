/*
 * Checks both ways of naming a JSON type, first against literal names and then against each other
 * by encoding sample values and naming the resulting text.
 */
#include "internal/platform/json_value.h"

#include <gtest/gtest.h>

#include "internal/platform/json_writer.h"

namespace velmora::json {
namespace {

TEST(JsonTest, TypeNames) {
  EXPECT_STREQ(TypeName(Value()), "null");
  EXPECT_STREQ(TypeName(Value(true)), "boolean");
  EXPECT_STREQ(TypeName(Value(1)), "number");
  EXPECT_STREQ(TypeName(Value(1u)), "number");
  EXPECT_STREQ(TypeName(Value(1.5)), "number");
  EXPECT_STREQ(TypeName(Value("x")), "string");
  EXPECT_STREQ(TypeName(Value::array()), "array");
  EXPECT_STREQ(TypeName(Value::object()), "object");
}

// The name read off a value's text agrees with the name of the value.
TEST(JsonTest, RawTypeNamesAgreeWithTypeNames) {
  // The samples start with n, t, f, a digit, a minus, a quote and both brackets, so each branch of
  // RawTypeName is reached.
  for (const Value& v : {Value(), Value(true), Value(false), Value(0), Value(-1), Value(1.5), Value("x"),
                         Value::array({1}), Value::object({{"a", 1}})}) {
    SCOPED_TRACE(Encode(v));
    EXPECT_STREQ(RawTypeName(Encode(v)), TypeName(v));
  }
  EXPECT_STREQ(RawTypeName(""), "null");
}

}  // namespace
}  // namespace velmora::json
