// What delivery and release check and mend in an agent's worktree before
// they take its work: a stale git index lock removed, TASK.md put back as
// the task renders it, an unfinished git operation held back. The agent
// controls its worktree; these steps keep what it may have broken from
// stopping a delivery or a release for good. Loop thread.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Removes the worktree's git index lock when no git holds it any more: one
// older than `started`, the start of the caller's step, while no git runs
// in the worktree (this worker runs its git one at a time). Logged once, as
// "task T-1: removed stale git index lock <path>"; a failure is logged too,
// and the step goes on (its own git then fails on the lock). Cost: one git
// process and a stat; a scan of /proc when there is a lock.
void clearStaleIndexLock(const Context& ctx, const worker& w, const std::string& task_id, const tolvar::Session& s,
                         Time started);

// Puts the worktree's TASK.md back as the cached task renders it, when the
// session recorded the hash of that rendering and anything else stands
// there, and logs it ("task T-1: TASK.md put back as the task renders it").
// Without a recorded hash there is nothing to put back and nothing happens.
// Fails with "verify immutable TASK.md: <cause>": the task is not cached
// ("task cache missing"), no longer renders to the recorded hash, or the file
// cannot be written. Cost: a stat and a small read; a write when it mends.
[[nodiscard]] Status putBackTaskFile(const worker& w, const std::string& task_id, const tolvar::Session& s);

// What the release path does before it consumes a report. It mends what it
// can: a stale index lock goes, TASK.md is put back (a failure is logged, and the release goes on:
// the picker verifies TASK.md again). It holds back what is the agent's to
// finish: a worktree in the middle of a merge, rebase, cherry-pick or the
// like is not released as it stands. Then false is returned, the report is
// left for a later pass, and the first time the fault is seen it is recorded
// as the last error, logged ("release T-1: unfinished git operation: a merge
// is in progress") and told to the agent. s is the session as it is saved in
// w, also after a change. Cost: as clearStaleIndexLock and putBackTaskFile,
// two git processes; a
// prompt and two state saves when it tells the agent.
[[nodiscard]] bool prepareRelease(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session& s);

}  // namespace velmora::daemon
