/*
 * Feeds the worker's metrics: a snapshot of gauges rebuilt from sessions, leases and the health
 * record after a pass, and counters bumped as events happen. sessionState supplies the state label
 * under which observePass counts each session. Nothing is carried over between snapshots, so a
 * task that has left the records is not in the next one.
 */
#include "internal/worker/metrics.h"

#include <chrono>

namespace velmora::daemon {

namespace {

// Must hold every string sessionState can return; one left out would lose its zero series.
constexpr std::string_view kSessionStates[] = {"starting", "working", "handoff_requested", "releasing",
                                               "delivering"};

}  // namespace

// Tested from the furthest step back, because the fields pile up: a session with a pane,
// HandoffRequested and a ReleaseRef is "releasing".
std::string_view sessionState(const tolvar::Session& s) {
  if (s.Completed || !s.ResultSHA.empty()) return "delivering";
  if (!s.ReleaseRef.empty()) return "releasing";
  if (s.HandoffRequested) return "handoff_requested";
  if (s.PaneID.empty()) return "starting";
  return "working";
}

void observePass(const worker& w, const federation::WorkerHealth& h, Duration took, bool ok) {
  metrics::WorkerMetrics* m = w.services.metrics.get();
  if (m == nullptr) return;
  const Time now = w.services.wallClock->Now();
  m->PassFinished(took, ok, now);

  // Published after a failed pass too: the gauges come from the records, not from the pass's
  // result.
  metrics::Snapshot s;
  // Every state of the worker's own harness is a series, also at zero, so
  // that a session leaving a state takes its count down rather than away.
  if (!w.settings.harness.empty()) {
    for (std::string_view state : kSessionStates) s.sessions[{w.settings.harness, std::string(state)}] = 0;
  }
  for (const auto& [task_id, session] : w.state.sessions) {
    const std::string& harness = session.Harness.empty() ? w.settings.harness : session.Harness;
    ++s.sessions[{harness, std::string(sessionState(session))}];
    s.sessionTasks.insert(task_id);
  }
  for (const auto& [task_id, l] : w.state.leases) {
    if (l.Until.IsZero()) continue;  // not known yet
    s.leaseSecondsLeft[task_id] = std::chrono::duration<double>(l.Until.Sub(now)).count();
  }
  // The "unknown" of a worker without an agent host client leaves the field untouched.
  if (h.TolvarStatus == "reachable" || h.TolvarStatus == "unreachable") {
    s.agentHostReachable = h.TolvarStatus == "reachable";
  }
  m->Publish(s);
}

void noteStepFailed(const worker& w, std::string_view step) {
  if (w.services.metrics) w.services.metrics->StepFailed(step);
}

void noteRotation(const worker& w) {
  if (w.services.metrics) w.services.metrics->Rotated();
}

void noteDelivery(const worker& w) {
  if (w.services.metrics) w.services.metrics->Delivered();
}

void noteGate(const worker& w, Duration took, bool passed) {
  if (w.services.metrics) w.services.metrics->GateFinished(took, passed);
}

void noteOccupancy(const worker& w, const std::string& task_id, double fraction) {
  if (w.services.metrics) w.services.metrics->SetOccupancy(task_id, fraction);
}

}  // namespace velmora::daemon
