// The worker's last error, which every heartbeat carries to the coordinator
// so that an operator sees what failed without reading the log. Loop thread.
#pragma once

#include "internal/platform/error.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Sets lastError (redacted) and lastErrorAt (UTC now); nothing for an empty error.
void recordError(worker& w, const Error& err);

}  // namespace velmora::daemon
