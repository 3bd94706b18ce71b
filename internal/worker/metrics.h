// What the worker tells its metrics (internal/metrics): after each pass
// the gauges, replaced from the worker's records, and, as steps happen,
// the counters. Every function is a no-op when metrics are off
// (services.metrics is null). Loop thread; costs no I/O.
#pragma once

#include <string>
#include <string_view>

#include "internal/federation/records.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Where a session stands, as the sessions gauge counts it: "delivering",
// "releasing", "handoff_requested", "starting" (no pane yet) or "working".
std::string_view sessionState(const tolvar::Session& s);

// The pass that took `took` ended (ok: without an error); h is the health
// record of the heartbeat before it. Publishes sessions by harness and
// state, lease seconds left, agent host reachability.
void observePass(const worker& w, const federation::WorkerHealth& h, Duration took, bool ok);

void noteStepFailed(const worker& w, std::string_view step);
void noteRotation(const worker& w);
void noteDelivery(const worker& w);
void noteGate(const worker& w, Duration took, bool passed);
void noteOccupancy(const worker& w, const std::string& task_id, double fraction);

}  // namespace velmora::daemon
