// The main loop: every 5 seconds a heartbeat with the health record, then
// one poll pass; the most recent error is remembered for the next heartbeat,
// and the worker registers again when the coordinator has forgotten it.
// Slow steps beside the loop (w.services.steps) hand their outcomes in
// between passes, as soon as they have them; a marker or a report written in
// a worktree is acted on when it is written (worktree_watch.h); and a pass
// that changed anything is followed at once by another, without a heartbeat.
// Runs on the one thread of control until ctx is cancelled.
#pragma once

#include <functional>
#include <vector>

#include "internal/worker/last_error.h"
#include "internal/worker/worker.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

// Drops ticks rather than queueing them: ticks fall at start + k * period,
// and at most one is pending, so a long iteration is followed by at most one
// immediate tick.
class Ticker {
 public:
  explicit Ticker(Duration period);
  // Waits for the next tick; fails with the context's error when it ends
  // first. Whenever one of wake_fds (those below 0 ignored) is readable
  // meanwhile, on_wake is called with its index and the wait goes on.
  [[nodiscard]] Status Wait(const Context& ctx, const std::vector<int>& wake_fds = {},
                            const std::function<void(size_t)>& on_wake = nullptr);

 private:
  Duration period_;
  Deadline start_;
  Deadline next_;
};

// The heartbeat's health record; the journal is told when the agent host
// stops answering and when it is back. Cost: one agent host ping (3 s bound).
federation::WorkerHealth health(const Context& ctx, worker& w);

// Registers again when err says the coordinator does not know the worker.
// Cost: one coordinator request, only in that case.
bool reRegisterAfterCoordinatorRestart(const Context& ctx, worker& w, const Error& err);

// The heartbeat of a round of the loop, noted for the status file and the
// journal, its failure recorded for the next one. Cost: one coordinator
// request.
Status sendHeartbeat(const Context& ctx, worker& w, const federation::WorkerHealth& h);

// The rest of a round: the poll pass and what follows it (the worktree
// watch, the metrics, the service manager's watchdog, the status file).
// heartbeat_ok: the round's heartbeat went through, so that a failing pass
// is told apart from an unreachable coordinator. Returns whether the pass
// went through and saved a change.
bool passRound(const Context& ctx, worker& w, const federation::WorkerHealth& h, bool heartbeat_ok);

// The loop; returns when ctx is cancelled. A coordinator that stops
// answering is told once ("heartbeat: <error>"), and once when it is back
// ("coordinator reachable again after 12 failed passes"); the passes that
// fail with it are not told apart.
void Run(const Context& ctx, worker& w, Duration period = std::chrono::seconds(5));
// The same, and drains (drain.h) once `drain`, a child of ctx, ends while
// ctx is live; returns when ctx is cancelled or the drain is done.
void Run(const Context& ctx, worker& w, Duration period, const Context& drain);

}  // namespace velmora::daemon
