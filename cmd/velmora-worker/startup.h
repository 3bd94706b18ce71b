// Process start-up: configuration checks in their fixed order, the worker
// record, the state file, the agent host client, the owner check and the
// registration. Any fault ends start-up with the fatal message to log.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "cmd/velmora-worker/config.h"
#include "internal/metrics/server.h"
#include "internal/worker/worker.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

struct Started {
  std::unique_ptr<tolvar::Client> tolvar;
  std::unique_ptr<worker> w;
  size_t parallelSteps = 2;  // VELMORA_PARALLEL_STEPS
  // Serving while the worker runs, when VELMORA_METRICS_ADDR is set.
  std::unique_ptr<metrics::Server> metrics;
};

// Runs start-up through registration. Informational lines go to log; on a
// fault the error text is the fatal log line.
[[nodiscard]] Result<Started> StartUp(const Context& ctx, const Environment& env,
                                      const std::function<void(std::string_view)>& log);

// The process entry: the command line (--help, --version, check), then
// start-up, stop handling, main loop. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace velmora::daemon
