// The token usage as the worker reports it, to the coordinator in a
// completion's receipt and to an operator in velmora-inspect: the four
// counts and "consumed", the prompt tokens that occupancy counts.
#pragma once

#include "internal/harness/occupancy.h"
#include "internal/platform/json.h"

namespace velmora::harness {

// {"cache_read_tokens","cache_write_tokens","consumed","input_tokens","output_tokens"}.
json::Object UsageJSON(const Usage& u);

}  // namespace velmora::harness
