/*
 * Tracks changes in session worktrees so that the loop can react early and skip looks that would
 * find nothing new. watchWorktrees keeps one cache entry per session in step with
 * w.state.sessions, and takeWorktreeEvents drains events and marks those entries for another
 * marker attempt. notedWorktreeLook stores the change counts at a look, which worktreeUnchanged
 * later compares with the current ones. Without a path watch each function returns early, and
 * worktreeUnchanged answers false, so worktrees are still looked at.
 */
#include "internal/worker/worktree_watch.h"

#include <vector>

#include "internal/continuity/task_file.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "internal/platform/log.h"
#include "internal/worker/last_error.h"
#include "internal/worker/state.h"
#include "internal/worker/task_step.h"
#include "internal/worker/watch.h"

namespace velmora::daemon {

namespace {

// An agent writing a burst of files wakes the loop once for all of them.
constexpr auto kSettle = std::chrono::milliseconds(100);

// Keeps a handle that is still valid, so calling this on every pass adds no second watch.
void watchOne(PathWatch& pw, PathWatch::Handle& h, const std::string& dir) {
  if (h != PathWatch::kNoHandle && pw.Valid(h)) return;
  auto watched = pw.Watch(dir);
  h = watched ? *watched : PathWatch::kNoHandle;  // tried again on the next call
}

}  // namespace

void watchWorktrees(worker& w) {
  if (!w.cache.pathWatch) return;
  PathWatch& pw = *w.cache.pathWatch;
  auto& watched = w.cache.watchedWorktrees;
  // A session that moved to another directory loses its entry too, last look included; the loop
  // below then builds a new one for the new path.
  for (auto it = watched.begin(); it != watched.end();) {
    auto s = w.state.sessions.find(it->first);
    if (s != w.state.sessions.end() && s->second.Worktree == it->second.dir) {
      ++it;
      continue;
    }
    pw.Unwatch(it->second.root);
    pw.Unwatch(it->second.marker);
    it = watched.erase(it);
  }
  for (const auto& [id, s] : w.state.sessions) {
    if (s.Worktree.empty()) continue;
    auto& entry = watched[id];
    entry.dir = s.Worktree;
    // The root is watched before the marker directory, so a directory created between the two
    // calls still shows up as a change in the root.
    watchOne(pw, entry.root, s.Worktree);
    // A .velmora/ not there yet is created in the root, whose watch says
    // so: it is not looked for again on every pass.
    if (entry.marker != PathWatch::kNoHandle && pw.Valid(entry.marker)) continue;
    // After a failed attempt the next one waits for a drained event, unless the root's watch is
    // invalid: then nothing would announce the directory, and it is tried on every call.
    if (!entry.markerDue && pw.Valid(entry.root)) continue;
    auto marker = pw.Watch(JoinPath(s.Worktree, DirName(continuity::kDoneMarker)));
    entry.marker = marker ? *marker : PathWatch::kNoHandle;
    // Only a missing directory counts as absent. After another error this stays false, and
    // worktreeUnchanged cannot vouch for the worktree.
    entry.markerAbsent = !marker && IsError(marker.error(), ErrNotExist);
    entry.markerDue = false;
  }
}

bool takeWorktreeEvents(worker& w) {
  if (!w.cache.pathWatch) return false;
  auto changed = w.cache.pathWatch->Drain();
  if (!changed) {
    Log(LogPriority::kWarning, "worktree watch: " + changed.error().Text() + "; working on the tick alone");
    w.cache.pathWatch.reset();
    // The entries hold handles of the watch just destroyed, so they go with it.
    w.cache.watchedWorktrees.clear();
    return false;
  }
  if (*changed) {
    // Drain does not say which directory changed, so every entry gets another attempt.
    for (auto& [id, entry] : w.cache.watchedWorktrees) entry.markerDue = true;
  }
  return *changed;
}

bool worktreeUnchanged(const worker& w, const std::string& task_id) {
  if (!w.cache.pathWatch) return false;
  const PathWatch& pw = *w.cache.pathWatch;
  auto it = w.cache.watchedWorktrees.find(task_id);
  auto s = w.state.sessions.find(task_id);
  if (it == w.cache.watchedWorktrees.end() || s == w.state.sessions.end() || it->second.dir != s->second.Worktree) {
    return false;
  }
  const workerCache::watchedWorktree& e = it->second;
  const workerCache::watchedWorktree::look& last = e.lastLook;
  if (!last.empty || !pw.Valid(e.root) || pw.Changes(e.root) != last.rootChanges) return false;
  const bool marker_watched = e.marker != PathWatch::kNoHandle && pw.Valid(e.marker);
  // Without a marker watch, a directory known to be absent is enough, because creating it would
  // change the root's count checked above.
  if (marker_watched ? pw.Changes(e.marker) != last.markerChanges : !e.markerAbsent) return false;
  const Time now = w.services.wallClock->Now();
  // A look at 10:00:00 still counts at 10:00:59 but not at 10:01:00. A wall clock set back before
  // the look also forces a new one.
  return now >= last.at && now.Sub(last.at) < kWorktreeLookLongest;
}

void notedWorktreeLook(worker& w, const std::string& task_id, bool empty) {
  if (!w.cache.pathWatch) return;
  auto it = w.cache.watchedWorktrees.find(task_id);
  if (it == w.cache.watchedWorktrees.end()) return;
  workerCache::watchedWorktree& e = it->second;
  const PathWatch& pw = *w.cache.pathWatch;
  e.lastLook = {.empty = empty,
                .at = w.services.wallClock->Now(),
                .rootChanges = pw.Changes(e.root),
                .markerChanges = e.marker == PathWatch::kNoHandle ? 0 : pw.Changes(e.marker)};
}

int worktreeWatchFd(const worker& w) { return w.cache.pathWatch ? w.cache.pathWatch->Fd() : -1; }

void worktreesChanged(const Context& ctx, worker& w) {
  if (!takeWorktreeEvents(w)) return;
  // When the pause is cut short, the pass is skipped. Otherwise a second drain takes in the rest
  // of the burst, its result unused since a change is already known.
  if (!SleepFor(ctx, kSettle)) return;
  (void)takeWorktreeEvents(w);
  takeInSteps(w);
  releaseReady(ctx, w);
  forgetEndedSteps(w);
  (void)save(w);
  // Runs last, so that sessions the pass removed lose their watches and a newly made marker
  // directory gets one.
  watchWorktrees(w);
}

}  // namespace velmora::daemon
