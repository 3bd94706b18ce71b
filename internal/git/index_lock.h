// Clearing a worktree's index lock that no git holds any more. Git takes
// index.lock while it writes the index and removes it when done; a git
// killed meanwhile (the whole service killed during `git add -A`) leaves it,
// and every later git that writes the index fails with "Unable to create
// .../index.lock: File exists" until someone removes it. Runs git under the
// caller's context; safe across threads when the Runner is.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/platform/timefmt.h"

namespace velmora::git {

// Removes the index lock of the worktree at dir (found with `git rev-parse
// --git-path index.lock`) when it is stale: last changed before `before`,
// the start of the caller's step, while no git runs in the worktree (not
// the caller's, which runs its git one at a time, and not the agent's).
// Returns the lock's path when it removed it, "" when there is none or it
// may be held. Fails with git's process error or the removal's error.
// Cost: one git process and a stat; a scan of /proc when there is a lock.
[[nodiscard]] Result<std::string> RemoveStaleIndexLock(const Context& ctx, const Runner& runner,
                                                       const std::string& dir, Time before);

}  // namespace velmora::git
