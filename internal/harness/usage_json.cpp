/*
 * Four counts are copied from the usage as they stand, while "consumed" is computed by Numerator
 * at call time.
 */
#include "internal/harness/usage_json.h"

namespace velmora::harness {

json::Object UsageJSON(const Usage& u) {
  json::Object o;
  o["cache_read_tokens"] = u.CacheRead;
  o["cache_write_tokens"] = u.CacheWrite;
  o["consumed"] = Numerator(u);
  o["input_tokens"] = u.Input;
  o["output_tokens"] = u.Output;
  return o;
}

}  // namespace velmora::harness
