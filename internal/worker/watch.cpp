// The rotation and completion watch, the last step of every poll pass. Each
// session moves on when its worktree shows that something happened: the
// agent created the completion marker (deliver), a handoff report is waiting
// (release), or the context window is full at a turn boundary (ask for the
// report). Every decision is taken again on each pass from the worktree and
// the session record, so a failed step is retried by a later pass; only
// whether an unusable report was already seen so on the last pass is
// remembered in memory (a restart costs it one more pass).
#include "internal/worker/delivery.h"
#include "internal/worker/drain.h"
#include "internal/worker/watch.h"
#include "internal/worker/last_error.h"
#include "internal/worker/loop.h"
#include "internal/worker/metrics.h"
#include "internal/worker/cleanup.h"
#include "internal/worker/panes.h"
#include "internal/worker/start.h"
#include "internal/worker/start_prompt.h"
#include "internal/worker/notice.h"
#include "internal/worker/occupancy_journal.h"
#include "internal/worker/state.h"
#include "internal/worker/task_step.h"
#include "internal/worker/worktree_checks.h"
#include "internal/worker/worktree_watch.h"
#include "internal/continuity/task_file.h"
#include "internal/federation/artifact_cas.h"
#include "internal/harness/adapter.h"
#include "internal/harness/context_window.h"
#include "internal/harness/handoff_report.h"
#include "internal/harness/pane_status.h"
#include "internal/harness/release.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/sha256.h"
#include "internal/platform/text.h"
#include "internal/tolvar/close_pane.h"
#include "internal/tolvar/prompt.h"

#include <cstdio>
#include <filesystem>
#include <optional>

namespace velmora::daemon {

namespace {

harness::CLIAdapter adapter(const worker& w) {
  harness::CLIAdapter a;
  a.Client = w.services.tolvar;
  a.Harness = w.settings.harness;
  return a;
}

// How many unusable reports an agent may write before its task is handed
// on without one.
constexpr int64_t kMaxRejectedReports = 3;
// How much of a parser's complaint the agent is told.
constexpr size_t kMaxComplaint = 300;

// False when the record could not be saved: nothing may then be sent that
// it should have recorded first.
bool keep(worker& w, const std::string& task_id, const tolvar::Session& s) {
  w.state.sessions[task_id] = s;
  return save(w).has_value();
}

// A task's own repository settings: its git never uses another project's.
Result<projectConfig> taskProject(const worker& w, const std::string& task_id) {
  auto task = w.state.tasks.find(task_id);
  if (task == w.state.tasks.end()) return Fail("task cache missing");
  return project(w, task->second);
}

// A step of a release that failed: logged, and reported once it repeats.
void releaseFailed(worker& w, const std::string& task_id, const std::string& what, const Error& err) {
  stepFailed(w, task_id, "release", err, what + ": " + err.Text());
}

// Asks the agent for its report. The request is saved as sent before it is
// sent, so that a worker killed meanwhile never sends it twice (the handoff
// wait then ends the session); one that was surely not sent is taken back,
// for a later pass to ask again. One that may have arrived (the exchange
// failed after the text went out) stays asked: the handoff wait covers it.
// Cost: a save, the prompt's wait of up to a minute.
bool ask(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& before,
         const std::string& text, const std::string& reason = "") {
  tolvar::Session s = before;
  if (!reason.empty()) s.HandoffReason = reason;
  s.HandoffRequested = true;
  s.HandoffRequestedAt = w.services.wallClock->Now();
  if (!keep(w, task_id, s)) {
    (void)keep(w, task_id, before);
    return false;
  }
  Status asked = harness::prompt(ctx, adapter(w), s, text, harness::kHandoffRequestWait, w.services.promptTimings);
  if (asked) return true;
  if (tolvar::PromptNotSent(asked.error())) {
    (void)keep(w, task_id, before);
    return false;
  }
  Log(LogPriority::kWarning, "task " + task_id + ": handoff request may not have reached the agent (" +
                                 asked.error().Text() + "); not asking again, waiting for its report");
  return true;
}

// The coordinator's side of a release whose document is stored: the
// release with the document's anchor, the pane closed, the session dropped.
// Until the coordinator takes it, the session keeps the reference and a later
// pass (also after a restart) publishes it again. Failures are logged only.
// Cost: one coordinator request and one agent host exchange.
void publish(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  if (s.ReleaseAnchor.empty()) return Log("release " + task_id + " anchor: no anchor recorded");
  if (Status st = w.services.api.Release(ctx, task_id, s.ReleaseRef, s.ReleaseAnchor); !st) {
    return releaseFailed(w, task_id, "publish release " + task_id, st.error());
  }
  stepSucceeded(w, task_id, "release");
  noteReleased(w, task_id);
  noteRotation(w);
  Log("task " + task_id + ": released with handoff " + s.ReleaseRef + " at " + s.ReleaseAnchor);
  if (Status closed = tolvar::ClosePane(ctx, *w.services.tolvar, s.PaneID); !closed) {
    Log("close released pane " + task_id + ": " + closed.error().Text());
  }
  w.state.sessions.erase(task_id);
  (void)save(w);
  cleanUpAfterTask(ctx, w, task_id, s, s.ReleaseAnchor, /*completed=*/false);
}

// The release path: the report (or, for an agent that left none, the
// worker's own answers) becomes a stored handoff document, then the release
// is published. Failures are logged, and reported once they repeat. Cost:
// the adapter's release (git, a push, an upload, one exchange), then
// publish.
void rotate(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s, bool unreported) {
  if (!prepareRelease(ctx, w, task_id, s)) return;
  auto p = taskProject(w, task_id);
  if (!p) return releaseFailed(w, task_id, "release " + task_id, p.error());
  federation::artifactCAS cas(w.services.api);
  harness::CLIAdapter a = adapter(w);
  a.CAS = &cas;
  a.Remote = p->Remote;
  auto stored = [&](const std::string& ref, const std::string& anchor) {
    s.ReleaseRef = ref;
    s.ReleaseAnchor = anchor;
    (void)keep(w, task_id, s);
  };
  auto ref = unreported ? harness::ReleaseUnreported(ctx, a, s, *w.services.runner, stored)
                        : harness::Release(ctx, a, s, *w.services.runner, stored);
  if (!ref) {
    releaseFailed(w, task_id, "release " + task_id, ref.error());
    // A report consumed by a release that then failed is asked for again,
    // but not for ever: a fault that outlives three reports is not the
    // agent's to mend.
    if (!unreported && s.ReleaseRef.empty() && !Exists(JoinPath(s.Worktree, harness::kHandoffReportFile))) {
      ++s.FailedReleases;
      (void)keep(w, task_id, s);
      if (s.FailedReleases == kRepeatedFailures) {
        Log("task " + task_id + ": " + std::to_string(s.FailedReleases) +
            " releases failed after the report was read; no more handoff requests");
      }
    }
    return;
  }
  publish(ctx, w, task_id, s);
}

// A report that Release would refuse. Seen for the first time, it may be
// half written: it is looked at again on the next pass. Seen unchanged, it
// is set aside, its fault recorded and the agent told what was wrong and
// asked again; after the last allowed one the task is released without a
// report. Cost: a hash of the report; then a rename, a save, a prompt.
void reject(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s, const std::string& seen,
            const Error& fault) {
  const std::string print = Sha256Hex(seen);
  auto [last, first] = w.cache.badReports.try_emplace(task_id, print);
  if (first || last->second != print) {
    last->second = print;
    return releaseFailed(w, task_id, "release " + task_id, fault);
  }
  Log("release " + task_id + ": " + fault.Text());
  w.cache.badReports.erase(last);
  auto p = taskProject(w, task_id);
  if (!p) return releaseFailed(w, task_id, "release " + task_id, p.error());
  auto aside = harness::SetReportAside(ctx, p->Repo, s.Worktree, static_cast<int>(s.RejectedReports) + 1,
                                       *w.services.runner);
  if (!aside) return releaseFailed(w, task_id, "release " + task_id + ": set the report aside", aside.error());
  ++s.RejectedReports;
  (void)keep(w, task_id, s);
  const Error rejected = Wrap("handoff report of " + task_id + " rejected (" + *aside + ")", fault);
  recordError(w, rejected);
  Log(rejected.Text());
  if (s.RejectedReports >= kMaxRejectedReports) {
    Log("task " + task_id + ": " + std::to_string(s.RejectedReports) + " reports rejected; releasing without one");
    return rotate(ctx, w, task_id, s, /*unreported=*/true);
  }
  // The parser's own words (the cause), not the adapter's wrapping.
  std::string complaint = fault.Cause() ? fault.Cause().Text() : fault.Text();
  if (complaint.size() > kMaxComplaint) complaint = complaint.substr(0, kMaxComplaint) + "...";
  (void)ask(ctx, w, task_id, s,
            "The answers in " + std::string(harness::kHandoffReportFile) + " could not be used (" + complaint +
                ") and were moved to " + *aside + ".\n\n" + std::string(harness::kHandoffRequestPrompt));
}

// The handoff report is there: a usable one is released, any other rejected.
void takeReport(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  // The report is about to be consumed. Should anything fail before the
  // document is stored, or the worker die, the session must not wait for a
  // report that is gone: with the request cleared, a later pass asks the
  // agent for a new one (and the scratch branch is reused).
  if (s.HandoffRequested) {
    s.HandoffRequested = false;
    if (!keep(w, task_id, s)) return;
  }
  auto text = ReadRegularFile(JoinPath(s.Worktree, harness::kHandoffReportFile), harness::kMaxHandoffReportBytes);
  if (!text && IsError(text.error(), ErrNotExist)) return;  // gone since it was seen
  if (!text) {
    return reject(ctx, w, task_id, s, text.error().Text(), Wrap("adapter: semantic handoff report unreadable", text.error()));
  }
  if (Status usable = harness::CheckReport(*text); !usable) return reject(ctx, w, task_id, s, *text, usable.error());
  w.cache.badReports.erase(task_id);
  rotate(ctx, w, task_id, s, /*unreported=*/false);
}

// A report was asked for and has not come. An agent that does not answer
// within the handoff wait (it crashed, or hangs) is released without one,
// so that neither its lease nor its work stays with it for ever.
bool reportOverdue(const worker& w, const tolvar::Session& s) {
  return !s.HandoffRequestedAt.IsZero() && !(w.services.wallClock->Now().Sub(s.HandoffRequestedAt) < w.settings.handoffWait);
}

void awaitReport(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  const Time now = w.services.wallClock->Now();
  if (s.HandoffRequestedAt.IsZero()) {  // asked before the time was kept: the wait starts now
    s.HandoffRequestedAt = now;
    (void)keep(w, task_id, s);
    return;
  }
  if (now.Sub(s.HandoffRequestedAt) < w.settings.handoffWait) return;
  Log("task " + task_id + ": no handoff report since " + s.HandoffRequestedAt.RFC3339() + "; releasing without one");
  rotate(ctx, w, task_id, s, /*unreported=*/true);
}

struct measurement {
  double fraction = 0;
  int64_t window = 0;
};

// Whether the lease of a task is no longer this worker's: no record of it
// (the task list no longer shows it leased here), or one whose time has
// passed. A lease known only from an event without a time is taken as held.
bool leaseLapsed(const worker& w, const std::string& task_id) {
  auto l = w.state.leases.find(task_id);
  if (l == w.state.leases.end()) return true;
  if (l->second.Until.IsZero() || l->second.Until.UnixSeconds() <= 0) return false;
  const Time now = w.services.wallClock->Now();
  if (auto renewed = w.cache.renewedUntil.find(task_id);
      renewed != w.cache.renewedUntil.end() && now < renewed->second) {
    return false;
  }
  return !(now < l->second.Until);
}

// A session whose lease lapsed before its work was pushed: another machine
// may hold the task now, so nothing is pushed over its work. The agent is
// stopped, its work stays in the worktree, and the session ends, with one
// log line. Cost: one agent host exchange and a save.
void endLapsed(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  Log(LogPriority::kWarning, "task " + task_id + ": lease lapsed before the work was pushed; the session ends, its work stays in " +
                                 s.Worktree);
  if (!s.PaneID.empty()) {
    if (Status closed = tolvar::ClosePane(ctx, *w.services.tolvar, s.PaneID); !closed) {
      Log("close lapsed pane " + task_id + ": " + closed.error().Text());
    }
  }
  w.state.sessions.erase(task_id);
  w.state.leases.erase(task_id);
  (void)save(w);
}

// Forgets what was kept for sessions that are gone.
void forgetEnded(worker& w) {
  std::erase_if(w.cache.renewedUntil, [&](const auto& e) { return w.state.leases.count(e.first) == 0; });
  auto gone = w.cache.transcripts.Prune([&](const std::string& id) { return w.state.sessions.count(id) != 0; });
  for (const std::string& path : gone) w.cache.usage->Forget(path);
  std::erase_if(w.cache.badReports, [&](const auto& entry) { return w.state.sessions.count(entry.first) == 0; });
  forgetOccupancy(w);
}

// How full the agent's context window is. The transcript is read through the
// worker's incremental cache, so an unchanged transcript costs a stat and
// two small reads.
Result<measurement> measure(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  harness::CLIAdapter a = adapter(w);
  auto path = w.cache.transcripts.Find(ctx, a, task_id, s);
  if (!path) return Fail(path.error());
  // Copied only when the transcript was found elsewhere than recorded: a
  // session is measured on every pass.
  std::optional<tolvar::Session> found;
  if (*path != s.SessionFile) {
    found = s;
    found->SessionFile = *path;
  }
  const tolvar::Session& measured = found ? *found : s;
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
// and the session is left as it was. The measurement is the loop's; the
// request, with its prompt wait, is a step of the task's own. A draining
// worker rotates every agent, however full its window, at its next turn
// boundary.
void checkRotation(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s) {
  const bool drain = draining(w);
  Result<measurement> m = measure(ctx, w, task_id, s);
  if (m) {
    noteOccupancy(w, task_id, m->fraction);
    journalOccupancy(w, task_id, m->fraction, m->window);
  }
  if (!drain && (!m || m->fraction < w.settings.hard)) return;
  if (!m) m = measurement{};
  // The request is typed into the pane: an answer of this pass, then.
  if (checkPane(ctx, w, task_id) != paneState::kHeld) return;
  wakePane(w, task_id);
  auto boundary = harness::AtTurnBoundary(ctx, adapter(w), s);
  if (!boundary || !*boundary) return;
  runTaskStep(ctx, w, task_id, "handoff request", [task_id, s, m = *m, drain](const Context& ctx, worker& own) {
    if (!ask(ctx, own, task_id, s, std::string(harness::kHandoffRequestPrompt), drain ? kDrainReason : "threshold")) {
      return;
    }
    if (drain) return Log("task " + task_id + ": draining; handoff report requested");
    char occupied[32];
    std::snprintf(occupied, sizeof occupied, "%.3f", m.fraction);
    Log("task " + task_id + ": context window " + occupied + " full (of " + std::to_string(m.window) +
        " tokens); handoff report requested");
  });
}

// Whether the session's next step, whatever its worktree holds, may act on
// its pane: anything but the rotation check of an agent at work.
bool acts(const worker& w, const tolvar::Session& s) {
  return noticeWaiting(s) || delivering(s) || !s.ReleaseRef.empty() || s.RejectedReports >= kMaxRejectedReports ||
         !s.StartPrompt.empty() || s.HandoffRequested || draining(w);
}

// Whether the worktree holds an entry by that name: the entry itself
// counts, so a link is not followed out of the worktree to see. Cost: one
// lstat.
bool present(const std::string& path) { return EntryExists(path); }

}  // namespace

void releaseReady(const Context& ctx, worker& w) {
  if (w.services.tolvar == nullptr) return;
  (void)takeWorktreeEvents(w);  // what changed in the worktrees up to now
  // Steps replace or delete the session they visit.
  std::vector<std::string> ids;
  ids.reserve(w.state.sessions.size());
  for (const auto& [id, s] : w.state.sessions) ids.push_back(id);
  for (const std::string& id : ids) {
    if (ctx.Err()) return;  // stopping: the next start carries on
    auto it = w.state.sessions.find(id);
    if (it == w.state.sessions.end() || stepBusy(w, id)) continue;
    // Looked at once, and not at all while the worktree's watch has seen no
    // change since a look found neither: every idle session is visited on
    // every pass.
    const bool unchanged = worktreeUnchanged(w, id);
    const bool done = !unchanged && present(JoinPath(it->second.Worktree, continuity::kDoneMarker));
    const bool report = !unchanged && present(JoinPath(it->second.Worktree, harness::kHandoffReportFile));
    if (!unchanged) notedWorktreeLook(w, id, !done && !report);
    // First: a pane found gone leaves the session, and nothing below acts
    // on it. An agent left alone needs no fresher answer than its reads bear
    // out; every other branch may type into the pane or close it.
    const bool idle = !done && !report && !acts(w, it->second);
    const paneState pane = checkPane(ctx, w, id, nullptr, idle ? paneTrust::kStill : paneTrust::kThisPass);
    if (!idle) wakePane(w, id);
    // The branches below may replace or erase the record; an idle session
    // reaches only the rotation check, which does neither, and is not copied.
    std::optional<tolvar::Session> copy;
    if (!idle) copy = it->second;
    const tolvar::Session& s = copy ? *copy : it->second;
    const bool would_push = delivering(s) || done || report || s.HandoffRequested;
    if (would_push && !s.Completed && s.ReleaseRef.empty() && leaseLapsed(w, id)) {
      endLapsed(ctx, w, id, s);
      continue;
    }
    // The rest waits on the agent host, git or the coordinator: each runs as
    // a step of the task's own, beside the loop when the worker has a runner.
    auto beside = [&](const char* what, void (*step)(const Context&, worker&, const std::string&, tolvar::Session)) {
      runTaskStep(ctx, w, id, what, [id, s, step](const Context& ctx, worker& own) { step(ctx, own, id, s); });
    };
    if (noticeWaiting(s)) {
      beside("notice", [](const Context& ctx, worker& own, const std::string& id, tolvar::Session s) {
        sendNotice(ctx, own, id, s);
      });
    } else if (delivering(s) || done) {
      beside("deliver", [](const Context& ctx, worker& own, const std::string& id, tolvar::Session s) {
        deliver(ctx, own, id, s);
      });
    } else if (!s.ReleaseRef.empty()) {
      beside("release", [](const Context& ctx, worker& own, const std::string& id, tolvar::Session s) {
        publish(ctx, own, id, s);
      });
    } else if (report) {
      beside("release", takeReport);
    } else if (s.RejectedReports >= kMaxRejectedReports) {
      beside("release", [](const Context& ctx, worker& own, const std::string& id, tolvar::Session s) {
        rotate(ctx, own, id, s, /*unreported=*/true);  // the last rejection's release failed
      });
    } else if (!s.StartPrompt.empty() && pane == paneState::kHeld) {
      beside("start prompt", retryStartPrompt);
    } else if (s.HandoffRequested) {
      if (reportOverdue(w, s)) {
        beside("release", awaitReport);
      } else {
        awaitReport(ctx, w, id, s);  // at most a save
      }
    } else if (draining(w) && (s.FailedReleases >= kRepeatedFailures || pane == paneState::kGone)) {
      beside("release", [](const Context& ctx, worker& own, const std::string& id, tolvar::Session s) {
        s.HandoffReason = kDrainReason;  // no agent left to ask: handed on as it stands
        rotate(ctx, own, id, s, /*unreported=*/true);
      });
    } else if (s.FailedReleases < kRepeatedFailures && pane == paneState::kHeld) {
      checkRotation(ctx, w, id, s);
    }
  }
  forgetEnded(w);
}

}  // namespace velmora::daemon
