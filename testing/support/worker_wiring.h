// The tests' and benchmarks' worker: the process's own wiring (NewWorker)
// with the names the doubles are seeded with, registered at a coordinator
// double. Not thread-safe; one per test.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/worker/wiring.h"

namespace velmora::testing {

// Worker and agent host ID `id`, token "tok", the state file at state_path;
// no harness, projects or agent host until the caller sets them.
daemon::workerOptions WorkerOptions(const std::string& coordinator_url, const std::string& state_path,
                                    const std::string& id = "me");

// NewWorker(o), registered; fails with the registration's error.
[[nodiscard]] Result<daemon::worker> RegisteredWorker(const Context& ctx, const daemon::workerOptions& o);

}  // namespace velmora::testing
