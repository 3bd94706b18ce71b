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
#include "internal/worker/state.h"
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

// Recorded as the last error (with its cause) and logged.
void report(worker& w, const std::string& what, const Error& err) {
  recordError(w, Wrap(what, err));
  Log(what + ": " + err.Text());
}

harness::CLIAdapter adapter(const worker& w) {
  harness::CLIAdapter a;
  a.Client = w.tolvar;
  a.Harness = w.harness;
  return a;
}

// The completion path. Cost: finalisation (git, the gate, one push), an
// upload, the completion, one agent host exchange.
void deliver(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  auto evidence = finalize(ctx, w, task_id, s);
  if (!evidence) return report(w, "complete " + task_id, evidence.error());
  auto ref = w.api.PutArtifact(ctx, EncodeEvidence(*evidence));
  if (!ref) return report(w, "upload completion " + task_id, ref.error());
  json::Value receipt = usageReceipt(ctx, w, s);
  auto held = w.leases.find(task_id);
  int64_t version = held == w.leases.end() ? 0 : held->second.Version;
  Status done = w.api.Complete(ctx, task_id, *ref, evidence->ResultSHA, evidence->Branch, evidence->Remote,
                               version, receipt);
  if (!done) return report(w, "complete " + task_id, done.error());
  Log("task " + task_id + ": delivered " + evidence->ResultSHA + " on " + evidence->Branch + " to " +
      evidence->Remote);
  if (Status closed = tolvar::ClosePane(ctx, *w.tolvar, s.PaneID); !closed) {
    return report(w, "close completed pane " + task_id, closed.error());
  }
  const std::string marker_dir = JoinPath(s.Worktree, ".velmora");
  (void)RemoveFile(JoinPath(s.Worktree, continuity::kDoneMarker));
  std::error_code ignored;
  std::filesystem::remove(marker_dir, ignored);  // only when empty
  w.sessions.erase(task_id);
  w.leases.erase(task_id);
  (void)save(w);
}

// The coordinator's side of a release whose document is stored: the
// release with the document's anchor, the pane closed, the session dropped.
// Until the coordinator takes it, the session keeps the reference and a later
// pass (also after a restart) publishes it again. Failures are logged only.
// Cost: one coordinator request and one agent host exchange.
void publish(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  if (s.ReleaseAnchor.empty()) return Log("release " + task_id + " anchor: no anchor recorded");
  if (Status st = w.api.Release(ctx, task_id, s.ReleaseRef, s.ReleaseAnchor); !st) {
    return Log("publish release " + task_id + ": " + st.error().Text());
  }
  Log("task " + task_id + ": released with handoff " + s.ReleaseRef + " at " + s.ReleaseAnchor);
  if (Status closed = tolvar::ClosePane(ctx, *w.tolvar, s.PaneID); !closed) {
    Log("close released pane " + task_id + ": " + closed.error().Text());
  }
  w.sessions.erase(task_id);
  (void)save(w);
}

// The release path: the report becomes a stored handoff document, then the
// release is published. Failures are logged only. Cost: the adapter's
// release (git, a push, an upload, one exchange), then publish.
void rotate(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  // The report is about to be consumed. Should anything fail before the
  // document is stored, or the worker die, the session must not wait for a
  // report that is gone: with the request cleared, a later pass asks the
  // agent for a new one (and the scratch branch is reused).
  if (s.HandoffRequested) {
    s.HandoffRequested = false;
    w.sessions[task_id] = s;
    (void)save(w);
  }
  federation::artifactCAS cas(w.api);
  harness::CLIAdapter a = adapter(w);
  a.CAS = &cas;
  a.Remote = w.remote;
  auto stored = [&](const std::string& ref, const std::string& anchor) {
    s.ReleaseRef = ref;
    s.ReleaseAnchor = anchor;
    w.sessions[task_id] = s;
    (void)save(w);
  };
  auto ref = harness::Release(ctx, a, s, *w.runner, stored);
  if (!ref) return Log("release " + task_id + ": " + ref.error().Text());
  publish(ctx, w, task_id, s);
}

struct measurement {
  double fraction = 0;
  int64_t window = 0;
};

// A found transcript is searched for again after this long: the harness may
// have started a new one (a new conversation in the same pane).
constexpr auto kTranscriptSearchEvery = std::chrono::seconds(60);

// The session's transcript: its SessionFile, else where it was last found,
// else a new search.
Result<std::string> transcriptOf(const Context& ctx, worker& w, const std::string& task_id,
                                 const tolvar::Session& s) {
  if (!s.SessionFile.empty()) return s.SessionFile;
  auto found = w.transcripts.find(task_id);
  if (found != w.transcripts.end() && found->second.paneID == s.PaneID &&
      Clock::now() - found->second.foundAt < kTranscriptSearchEvery) {
    return found->second.path;
  }
  auto path = harness::resolveSessionFile(ctx, adapter(w), s);
  if (!path) return Fail(path.error());
  w.transcripts[task_id] = {s.PaneID, *path, Clock::now()};
  return *path;
}

// Forgets what was kept for sessions that are gone.
void forgetEnded(worker& w) {
  for (auto it = w.transcripts.begin(); it != w.transcripts.end();) {
    if (w.sessions.count(it->first) != 0) {
      ++it;
      continue;
    }
    w.usage->Forget(it->second.path);
    it = w.transcripts.erase(it);
  }
}

// How full the agent's context window is. The transcript is read through the
// worker's incremental cache, so an unchanged transcript costs a stat and
// two small reads.
Result<measurement> measure(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  harness::CLIAdapter a = adapter(w);
  tolvar::Session measured = s;
  auto path = transcriptOf(ctx, w, task_id, s);
  if (!path) return Fail(path.error());
  measured.SessionFile = *path;
  int64_t transcript_window = 0;
  if (w.harness == "codex") {
    auto reading = w.usage->Read(harness::TranscriptFormat::kCodex, measured.SessionFile);
    if (!reading) {
      w.transcripts.erase(task_id);
      return Fail(reading.error());
    }
    transcript_window = reading->window;
  }
  auto window = harness::ContextWindow(w.harness, w.contextWindow, transcript_window);
  if (!window) return Fail(window.error());
  a.Window = *window;
  a.Usage = w.usage->Reader(w.harness);
  auto fraction = harness::Occupancy(ctx, a, measured);
  if (!fraction) {
    w.transcripts.erase(task_id);  // search again next time
    return Fail(fraction.error());
  }
  return measurement{*fraction, *window};
}

// The rotation check: nothing is logged or recorded when a step stops it,
// and the session is left as it was.
void checkRotation(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  auto m = measure(ctx, w, task_id, s);
  if (!m || m->fraction < w.hard) return;
  harness::CLIAdapter a = adapter(w);
  auto boundary = harness::AtTurnBoundary(ctx, a, s);
  if (!boundary || !*boundary) return;
  if (!harness::RequestHandoff(ctx, a, s, w.promptTimings)) return;
  s.HandoffRequested = true;
  s.HandoffReason = "threshold";
  w.sessions[task_id] = s;
  (void)save(w);
  char occupied[32];
  std::snprintf(occupied, sizeof occupied, "%.3f", m->fraction);
  Log("task " + task_id + ": context window " + occupied + " full (of " + std::to_string(m->window) +
      " tokens); handoff report requested");
}

}  // namespace

void releaseReady(const Context& ctx, worker& w) {
  if (w.tolvar == nullptr) return;
  // Steps replace or delete the session they visit.
  std::vector<std::string> ids;
  ids.reserve(w.sessions.size());
  for (const auto& [id, s] : w.sessions) ids.push_back(id);
  for (const std::string& id : ids) {
    if (ctx.Err()) return;  // stopping: the next start carries on
    auto it = w.sessions.find(id);
    if (it == w.sessions.end()) continue;
    const tolvar::Session s = it->second;
    if (Exists(JoinPath(s.Worktree, continuity::kDoneMarker))) {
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
