// JSON on the wire, all of it: the values (json_value.h), the writer
// (json_writer.h), the tolerant scanner (json_scanner.h), the strict reader
// (json_reader.h), the array splitter for bodies that arrive in pieces
// (json_array_stream.h) and the repair of invalid text (json_repair.h).
// Each has one set of rules for the whole system; a caller that needs only
// one may include its header alone. Reading out of a simdjson document
// (simdjson_read.h) is not included here, so that simdjson's large header
// stays with the few callers that parse with it.
#pragma once

#include "internal/platform/json_array_stream.h"
#include "internal/platform/json_reader.h"
#include "internal/platform/json_repair.h"
#include "internal/platform/json_scanner.h"
#include "internal/platform/json_value.h"
#include "internal/platform/json_writer.h"
