// Reading what git itself records of an operation begun in a worktree and
// not yet finished or aborted: a merge, rebase, am, cherry-pick, revert or
// bisect, and paths left unmerged (a conflicted stash, say). Work in such a
// state is not what its author means to hand on. Runs git under the caller's
// context; safe across threads when the Runner is.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::git {

// "" when the worktree at dir is in no such state, else what it is in, the
// first found of: "a merge is in progress", "a rebase is in progress", "a
// rebase or am is in progress", "a cherry-pick is in progress", "a revert is
// in progress", "a cherry-pick or revert sequence is in progress", "a bisect
// is in progress", "unmerged paths: a.txt, b.txt" (at most five named, then
// "..."). Fails with git's process error.
// Cost: two git processes and a stat per state.
[[nodiscard]] Result<std::string> UnfinishedOperation(const Context& ctx, const Runner& runner,
                                                      const std::string& dir);

}  // namespace velmora::git
