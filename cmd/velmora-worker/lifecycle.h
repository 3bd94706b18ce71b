// The task lifecycle steps of the poll pass: task start, capture publishing,
// remote controls, lease renewal and the rotation and completion watch.
#pragma once

#include <string>

#include "cmd/velmora-worker/worker.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

// Starts an agent for a leased, cached task (fresh, or picked up from the
// handoff document handoff_ref).
[[nodiscard]] Status start(const Context& ctx, worker& w, const std::string& task_id,
                           const std::string& handoff_ref);
void publishCaptures(const Context& ctx, worker& w);
void runControls(const Context& ctx, worker& w);
void renewLeases(const Context& ctx, worker& w);
// The rotation and completion watch over every session (watch.cpp).
// Cost: per session a stat or two and an incremental transcript read; a
// delivery or release runs git, the gate and coordinator requests inside
// the pass, and a handoff request waits up to a minute for the agent.
void releaseReady(const Context& ctx, worker& w);

}  // namespace velmora::daemon
