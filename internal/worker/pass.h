// The poll pass: the worker's unit of work, run by the loop after each
// heartbeat. Loop thread only.
#pragma once

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// One poll pass: event intake, task starts, captures, controls, renewal, the
// rotation and completion watch, the save and the acknowledgement. Fails only
// when the feed, the task list or the save fails; a step's own failure is
// recorded or logged and retried by a later pass.
[[nodiscard]] Status once(const Context& ctx, worker& w);

}  // namespace velmora::daemon
