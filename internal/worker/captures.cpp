// Capture publishing: the coordinator keeps the recent text of every agent
// pane, which operators read and act on through remote controls.
#include "internal/worker/captures.h"
#include "internal/worker/last_error.h"
#include "internal/worker/panes.h"
#include "internal/harness/pane_status.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace velmora::daemon {

namespace {

// Whether the session's pane is to be read this pass. A clock set back
// counts as time gone by: better a read too many than a pane left unread.
bool readDue(const worker& w, const std::string& task_id, const tolvar::Session& s, Time now) {
  auto read = w.cache.paneReadings.find(task_id);
  if (read == w.cache.paneReadings.end()) return true;
  const workerCache::paneReading& r = read->second;
  if (r.paneID != s.PaneID || r.due || r.still == 0 || now < r.at) return true;
  auto wait = std::chrono::duration_cast<Duration>(kStillRead) * (int64_t(1) << std::min(r.still - 1, 8));
  if (wait > kStillReadLongest) wait = kStillReadLongest;
  if (now.Sub(r.at) >= wait) return true;
  // The coordinator's record must not grow old either.
  auto published = w.cache.publishedCaptures.find(task_id);
  return published == w.cache.publishedCaptures.end() || now < published->second.At ||
         now.Sub(published->second.At) >= kCaptureRefresh;
}

}  // namespace

// A capture that failed is not remembered, so the next call publishes it
// again (revisions are the coordinator's business).
void publishCaptures(const Context& ctx, worker& w) {
  if (w.services.tolvar == nullptr) return;
  auto& published = w.cache.publishedCaptures;
  std::erase_if(published, [&](const auto& entry) { return !w.state.sessions.contains(entry.first); });
  const harness::CLIAdapter reader = paneReader(w);
  for (const auto& [task_id, session] : w.state.sessions) {
    if (!readDue(w, task_id, session, w.services.wallClock->Now())) continue;
    if (checkPane(ctx, w, task_id, nullptr, paneTrust::kStill) != paneState::kHeld) continue;
    auto text = harness::PaneCapture(ctx, reader, session, "recent");
    if (!text) {  // a pane that cannot be read has nothing to show, and is asked about again
      notePaneRead(w, task_id, session.PaneID, std::nullopt);
      continue;
    }
    const size_t hash = std::hash<std::string_view>{}(*text);
    notePaneRead(w, task_id, session.PaneID, hash);
    const Time now = w.services.wallClock->Now();
    auto last = published.find(task_id);
    // A clock set back counts as old: better one request too many than a
    // capture held back for as long as the clock was moved.
    if (last != published.end() && last->second.PaneID == session.PaneID && last->second.TextHash == hash &&
        now >= last->second.At && now.Sub(last->second.At) < kCaptureRefresh) {
      continue;
    }
    // What the pane shows now is published only as the session's own: a
    // text that changed since the host last said so is asked about first.
    if (checkPane(ctx, w, task_id, nullptr, paneTrust::kStill) != paneState::kHeld) continue;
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
