// Lease renewal: a lease whose agent pane still answers is extended before
// it lapses; one whose pane is gone is left to lapse, so that the
// coordinator can give the task to someone else. Loop thread.
#pragma once

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Renews every lease due within the renewal window whose pane reads. Cost per
// due lease: one agent host read and one coordinator request.
void renewLeases(const Context& ctx, worker& w);

}  // namespace velmora::daemon
