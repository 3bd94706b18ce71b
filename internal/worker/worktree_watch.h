// Wakes the loop when an agent writes its done marker or its handoff report,
// so that the worker acts on it at once instead of on its next tick. Each
// session's worktree root (where the report is written and `.velmora/`
// created) and its `.velmora/` directory (where the marker is) are watched;
// a change runs the watch part of a pass (releaseReady) without asking the
// coordinator anything, so it is not polled more often than by the ticker.
// A worker without the watch (no inotify) works on the tick alone.
// Loop thread.
#pragma once

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Watches the worktrees of the sessions there are, and stops watching those
// of sessions that ended. Cheap when nothing changed.
void watchWorktrees(worker& w);

// The descriptor the loop waits on beside its ticker, or -1.
int worktreeWatchFd(const worker& w);

// Called when the descriptor is readable: drains it and, when a watched
// directory changed, runs the watch of every session and saves.
void worktreesChanged(const Context& ctx, worker& w);

}  // namespace velmora::daemon
