// The rotation and completion watch, the last step of every poll pass. Each
// session moves on when its worktree shows that something happened: the
// agent created the completion marker (deliver), a handoff report is waiting
// (release), or the context window is full at a turn boundary (ask for the
// report). Nothing is kept between passes: every decision is taken again
// from the worktree and the session record, so a failed step is retried by
// a later pass.
#include "internal/worker/delivery.h"
#include "internal/worker/watch.h"
#include "internal/worker/loop.h"
#include "internal/worker/notice.h"
#include "internal/worker/state.h"
#include "internal/worker/worktree_checks.h"
#include "internal/continuity/task_file.h"
#include "internal/federation/artifact_cas.h"
#include "internal/harness/adapter.h"
#include "internal/harness/context_window.h"
#include "internal/harness/handoff_report.h"
#include "internal/harness/pane_status.h"
#include "internal/harness/release.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/close_pane.h"

#include <cstdio>
#include <filesystem>

namespace velmora::daemon {

namespace {

harness::CLIAdapter adapter(const worker& w) {
  harness::CLIAdapter a;
  a.Client = w.services.tolvar;
  a.Harness = w.settings.harness;
  return a;
}

// The coordinator's side of a release whose document is stored: the
// release with the document's anchor, the pane closed, the session dropped.
// Until the coordinator takes it, the session keeps the reference and a later
// pass (also after a restart) publishes it again. Failures are logged only.
// Cost: one coordinator request and one agent host exchange.
void publish(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  if (s.ReleaseAnchor.empty()) return Log("release " + task_id + " anchor: no anchor recorded");
  if (Status st = w.services.api.Release(ctx, task_id, s.ReleaseRef, s.ReleaseAnchor); !st) {
    return Log("publish release " + task_id + ": " + st.error().Text());
  }
  Log("task " + task_id + ": released with handoff " + s.ReleaseRef + " at " + s.ReleaseAnchor);
  if (Status closed = tolvar::ClosePane(ctx, *w.services.tolvar, s.PaneID); !closed) {
    Log("close released pane " + task_id + ": " + closed.error().Text());
  }
  w.state.sessions.erase(task_id);
  (void)save(w);
}

// The release path: the report becomes a stored handoff document, then the
// release is published. Failures are logged only. Cost: the adapter's
// release (git, a push, an upload, one exchange), then publish.
void rotate(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  if (!prepareRelease(ctx, w, task_id, s)) return;
  // The report is about to be consumed. Should anything fail before the
  // document is stored, or the worker die, the session must not wait for a
  // report that is gone: with the request cleared, a later pass asks the
  // agent for a new one (and the scratch branch is reused).
  if (s.HandoffRequested) {
    s.HandoffRequested = false;
    w.state.sessions[task_id] = s;
    (void)save(w);
  }
  federation::artifactCAS cas(w.services.api);
  harness::CLIAdapter a = adapter(w);
  a.CAS = &cas;
  a.Remote = w.settings.remote;
  auto stored = [&](const std::string& ref, const std::string& anchor) {
    s.ReleaseRef = ref;
    s.ReleaseAnchor = anchor;
    w.state.sessions[task_id] = s;
    (void)save(w);
  };
  auto ref = harness::Release(ctx, a, s, *w.services.runner, stored);
  if (!ref) return Log("release " + task_id + ": " + ref.error().Text());
  publish(ctx, w, task_id, s);
}

struct measurement {
  double fraction = 0;
  int64_t window = 0;
};

// Forgets what was kept for sessions that are gone.
void forgetEnded(worker& w) {
  auto gone = w.cache.transcripts.Prune([&](const std::string& id) { return w.state.sessions.count(id) != 0; });
  for (const std::string& path : gone) w.cache.usage->Forget(path);
}

// How full the agent's context window is. The transcript is read through the
// worker's incremental cache, so an unchanged transcript costs a stat and
// two small reads.
Result<measurement> measure(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  harness::CLIAdapter a = adapter(w);
  tolvar::Session measured = s;
  auto path = w.cache.transcripts.Find(ctx, a, task_id, s);
  if (!path) return Fail(path.error());
  measured.SessionFile = *path;
  int64_t transcript_window = 0;
  if (w.settings.harness == "codex") {
    auto reading = w.cache.usage->Read(harness::TranscriptFormat::kCodex, measured.SessionFile);
    if (!reading) {
      w.cache.transcripts.Forget(task_id);
      return Fail(reading.error());
    }
    transcript_window = reading->window;
  }
  auto window = harness::ContextWindow(w.settings.harness, w.settings.contextWindow, transcript_window);
  if (!window) return Fail(window.error());
  a.Window = *window;
  a.Usage = w.cache.usage->Reader(w.settings.harness);
  auto fraction = harness::Occupancy(ctx, a, measured);
  if (!fraction) {
    w.cache.transcripts.Forget(task_id);  // search again next time
    return Fail(fraction.error());
  }
  return measurement{*fraction, *window};
}

// The rotation check: nothing is logged or recorded when a step stops it,
// and the session is left as it was.
void checkRotation(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  auto m = measure(ctx, w, task_id, s);
  if (!m || m->fraction < w.settings.hard) return;
  harness::CLIAdapter a = adapter(w);
  auto boundary = harness::AtTurnBoundary(ctx, a, s);
  if (!boundary || !*boundary) return;
  if (!harness::RequestHandoff(ctx, a, s, w.services.promptTimings)) return;
  s.HandoffRequested = true;
  s.HandoffReason = "threshold";
  w.state.sessions[task_id] = s;
  (void)save(w);
  char occupied[32];
  std::snprintf(occupied, sizeof occupied, "%.3f", m->fraction);
  Log("task " + task_id + ": context window " + occupied + " full (of " + std::to_string(m->window) +
      " tokens); handoff report requested");
}

}  // namespace

void releaseReady(const Context& ctx, worker& w) {
  if (w.services.tolvar == nullptr) return;
  // Steps replace or delete the session they visit.
  std::vector<std::string> ids;
  ids.reserve(w.state.sessions.size());
  for (const auto& [id, s] : w.state.sessions) ids.push_back(id);
  for (const std::string& id : ids) {
    if (ctx.Err()) return;  // stopping: the next start carries on
    auto it = w.state.sessions.find(id);
    if (it == w.state.sessions.end()) continue;
    const tolvar::Session s = it->second;
    if (noticeWaiting(s)) {
      tolvar::Session told = s;
      sendNotice(ctx, w, id, told);
    } else if (delivering(s) || Exists(JoinPath(s.Worktree, continuity::kDoneMarker))) {
      deliver(ctx, w, id, s);
    } else if (!s.ReleaseRef.empty()) {
      publish(ctx, w, id, s);
    } else if (Exists(JoinPath(s.Worktree, harness::kHandoffReportFile))) {
      rotate(ctx, w, id, s);
    } else if (!s.HandoffRequested) {
      checkRotation(ctx, w, id, s);
    }
  }
  forgetEnded(w);
}

}  // namespace velmora::daemon
