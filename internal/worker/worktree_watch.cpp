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

void watchOne(PathWatch& pw, PathWatch::Handle& h, const std::string& dir) {
  if (h != PathWatch::kNoHandle && pw.Valid(h)) return;
  auto watched = pw.Watch(dir);
  h = watched ? *watched : PathWatch::kNoHandle;  // not there yet: tried again after the next change
}

}  // namespace

void watchWorktrees(worker& w) {
  if (!w.cache.pathWatch) return;
  PathWatch& pw = *w.cache.pathWatch;
  auto& watched = w.cache.watchedWorktrees;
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
    watchOne(pw, entry.root, s.Worktree);
    watchOne(pw, entry.marker, JoinPath(s.Worktree, DirName(continuity::kDoneMarker)));
  }
}

int worktreeWatchFd(const worker& w) { return w.cache.pathWatch ? w.cache.pathWatch->Fd() : -1; }

void worktreesChanged(const Context& ctx, worker& w) {
  if (!w.cache.pathWatch) return;
  auto changed = w.cache.pathWatch->Drain();
  if (!changed) {
    Log(LogPriority::kWarning, "worktree watch: " + changed.error().Text() + "; working on the tick alone");
    w.cache.pathWatch.reset();
    w.cache.watchedWorktrees.clear();
    return;
  }
  if (!*changed) return;
  if (!SleepFor(ctx, kSettle)) return;
  (void)w.cache.pathWatch->Drain();
  takeInSteps(w);
  releaseReady(ctx, w);
  forgetEndedSteps(w);
  (void)save(w);
  watchWorktrees(w);
}

}  // namespace velmora::daemon
