// Lease renewal: a lease whose agent pane still answers is extended before
// it lapses; one whose pane is gone is left to lapse, so that the
// coordinator can give the task to someone else.
#include "internal/worker/renewal.h"
#include "internal/worker/loop.h"
#include "internal/worker/panes.h"
#include "internal/harness/pane_status.h"
#include "internal/platform/log.h"

namespace velmora::daemon {

namespace {
constexpr auto kRenewalWindow = std::chrono::minutes(10);
constexpr int64_t kRenewalSeconds = 1800;
}  // namespace

// Cost per due lease: the pass's pane check, one agent host read and one
// coordinator request. The record is not touched: the TaskLeaseRenewed
// event brings the new expiry, and until it arrives the lease stays due and
// is renewed again.
void renewLeases(const Context& ctx, worker& w) {
  if (w.services.tolvar == nullptr) return;
  const harness::CLIAdapter reader = paneReader(w);
  const Time due_by = w.services.wallClock->Now().Add(kRenewalWindow);
  for (const auto& [task_id, l] : w.state.leases) {
    auto session = w.state.sessions.find(task_id);
    if (session == w.state.sessions.end() || l.Version == 0 || l.Until > due_by) continue;
    if (std::string why; checkPane(ctx, w, task_id, &why) != paneState::kHeld) {
      recordError(w, Wrap("validate lease " + task_id, Error(why)));
      continue;
    }
    // The text is not used: a pane that reads is a pane still working.
    auto alive = harness::PaneCapture(ctx, reader, session->second, "recent");
    if (!alive) {
      recordError(w, Wrap("validate lease " + task_id, alive.error()));
      continue;
    }
    auto renewed = w.services.api.Renew(ctx, task_id, l.Version, kRenewalSeconds);
    if (!renewed) {
      recordError(w, Wrap("renew lease " + task_id, renewed.error()));
      logFailure(w, {task_id, "renew lease"}, "renew lease " + Loggable(task_id) + ": " + Loggable(renewed.error().Text()),
                 renewed.error().Text(), LogPriority::kWarning);
      continue;
    }
    logRecovery(w, {task_id, "renew lease"});
    // Until the renewal's event brings the coordinator's expiry, the lease
    // holds at least this long by our own clock.
    w.cache.renewedUntil[task_id] = w.services.wallClock->Now().Add(std::chrono::seconds(kRenewalSeconds));
    Log("task " + Loggable(task_id) + ": lease renewed for " + std::to_string(kRenewalSeconds) + " s");
  }
}

}  // namespace velmora::daemon
