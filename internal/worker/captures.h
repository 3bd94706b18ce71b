// Capture publishing: the coordinator keeps the recent text of every agent
// pane, which operators read and act on through remote controls. Loop thread.
#pragma once

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Publishes every readable pane's recent text; a pane that cannot be read is
// skipped silently, a refused upload is logged. Cost per session: one agent
// host read and one coordinator request.
void publishCaptures(const Context& ctx, worker& w);

}  // namespace velmora::daemon
