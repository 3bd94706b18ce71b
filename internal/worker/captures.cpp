// Capture publishing: the coordinator keeps the recent text of every agent
// pane, which operators read and act on through remote controls.
#include "internal/worker/captures.h"
#include "internal/worker/panes.h"
#include "internal/harness/pane_status.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velmora::daemon {


// Cost per session: the pass's pane check, one agent host read and one
// coordinator request, every pass, with the whole text: revisions are the
// coordinator's business.
void publishCaptures(const Context& ctx, worker& w) {
  if (w.services.tolvar == nullptr) return;
  const harness::CLIAdapter reader = paneReader(w);
  for (const auto& [task_id, session] : w.state.sessions) {
    if (checkPane(ctx, w, task_id) != paneState::kHeld) continue;
    auto text = harness::PaneCapture(ctx, reader, session, "recent");
    if (!text) continue;  // a pane that cannot be read has nothing to show
    federation::Capture capture{.TaskID = task_id, .PaneID = session.PaneID, .Text = std::move(*text)};
    auto stored = w.services.api.PublishCapture(ctx, capture);
    if (!stored) Log("publish capture " + Loggable(task_id) + ": " + Loggable(stored.error().Text()));
  }
}

}  // namespace velmora::daemon
