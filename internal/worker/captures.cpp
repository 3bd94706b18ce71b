// Capture publishing: the coordinator keeps the recent text of every agent
// pane, which operators read and act on through remote controls.
#include "internal/worker/captures.h"
#include "internal/worker/last_error.h"
#include "internal/worker/panes.h"
#include "internal/harness/pane_status.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velmora::daemon {

// Cost per session: the pass's pane check and one agent host read; one coordinator request with the
// whole text when it changed or its capture is old (revisions are the
// coordinator's business). A capture that failed is not remembered, so the
// next call publishes it again.
void publishCaptures(const Context& ctx, worker& w) {
  if (w.services.tolvar == nullptr) return;
  auto& published = w.cache.publishedCaptures;
  std::erase_if(published, [&](const auto& entry) { return !w.state.sessions.contains(entry.first); });
  const harness::CLIAdapter reader = paneReader(w);
  for (const auto& [task_id, session] : w.state.sessions) {
    if (checkPane(ctx, w, task_id) != paneState::kHeld) continue;
    auto text = harness::PaneCapture(ctx, reader, session, "recent");
    if (!text) continue;  // a pane that cannot be read has nothing to show
    const size_t hash = std::hash<std::string_view>{}(*text);
    const Time now = w.services.wallClock->Now();
    auto last = published.find(task_id);
    // A clock set back counts as old: better one request too many than a
    // capture held back for as long as the clock was moved.
    if (last != published.end() && last->second.PaneID == session.PaneID && last->second.TextHash == hash &&
        now >= last->second.At && now.Sub(last->second.At) < kCaptureRefresh) {
      continue;
    }
    federation::Capture capture{.TaskID = task_id, .PaneID = session.PaneID, .Text = std::move(*text)};
    auto stored = w.services.api.PublishCapture(ctx, capture);
    if (!stored) {
      logFailure(w, {task_id, "publish capture"}, "publish capture " + Loggable(task_id) + ": " + Loggable(stored.error().Text()),
                 stored.error().Text());
      published.erase(task_id);
      continue;
    }
    logRecovery(w, {task_id, "publish capture"});
    published[task_id] = {.PaneID = session.PaneID, .TextHash = hash, .At = now};
  }
}

}  // namespace velmora::daemon
