// The rotation and completion watch, the last step of every poll pass. Each
// session moves on when its worktree shows that something happened: the
// agent created the completion marker (deliver), a handoff report is waiting
// (release), or the context window is full at a turn boundary (ask for the
// report). Loop thread.
#pragma once

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Visits every session once. Cost: per session a stat or two and an
// incremental transcript read; a delivery or release runs git, the gate and
// coordinator requests inside the pass, and a handoff request waits up to a
// minute for the agent.
void releaseReady(const Context& ctx, worker& w);

}  // namespace velmora::daemon
