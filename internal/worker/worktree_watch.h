// Wakes the loop when an agent writes its done marker or its handoff report,
// so that the worker acts on it at once instead of on its next tick. Each
// session's worktree root (where the report is written and `.velmora/`
// created) and its `.velmora/` directory (where the marker is) are watched;
// a change runs the watch part of a pass (releaseReady) without asking the
// coordinator anything, so it is not polled more often than by the ticker.
// A worker without the watch (no inotify) works on the tick alone.
// Loop thread.
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Watches the worktrees of the sessions there are, and stops watching those
// of sessions that ended. Cheap when nothing changed.
void watchWorktrees(worker& w);

// The descriptor the loop waits on beside its ticker, or -1.
int worktreeWatchFd(const worker& w);

// The longest a worktree whose watches saw no change goes unlooked at: a
// change the watch cannot see (a file system that tells it nothing) is
// found on the tick after all.
inline constexpr std::chrono::seconds kWorktreeLookLongest{60};

// Reads the watch's waiting events without blocking: true when anything
// changed. A watch that fails is given up (logged once), and the worker
// goes on with the tick alone.
bool takeWorktreeEvents(worker& w);

// Whether the session's worktree can hold no done marker or handoff report
// that its last look missed: its root and .velmora/ are watched (or there
// is no .velmora/, whose making the root's watch would see), nothing
// changed in either since that look found neither, and the look is younger
// than kWorktreeLookLongest. Call takeWorktreeEvents first.
bool worktreeUnchanged(const worker& w, const std::string& task_id);

// Notes a look at the session's worktree: empty when it found neither.
void notedWorktreeLook(worker& w, const std::string& task_id, bool empty);

// Called when the descriptor is readable: drains it and, when a watched
// directory changed, runs the watch of every session and saves.
void worktreesChanged(const Context& ctx, worker& w);

}  // namespace velmora::daemon
