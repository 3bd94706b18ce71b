// Scratch snapshots: when an agent gives up a task with uncommitted work,
// the work is committed on a scratch branch and pushed, so that the handoff
// can be anchored to a commit another worker can fetch. TASK.md is never
// part of such a commit. Runs git; no state, safe across threads (but not
// concurrently on the same worktree).
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::continuity {

// Commits all work in progress of the worktree at root on `branch`, on top
// of HEAD; the worktree stays on that branch. Checks first, changing
// nothing: "invalid scratch branch" (empty, or holding a blank, tab or line
// feed; git judges the rest), "scratch commit message required" (blank
// message), "TASK.md is immutable" (TASK.md shows in git status), "scratch
// branch <branch> is not an ancestor of HEAD" (the local branch holds
// commits HEAD lacks). A missing local branch is created at HEAD and one
// that HEAD has moved past is moved to HEAD, so a second rotation reuses
// the name and a remote-tracking copy never decides where the snapshot
// goes. A worktree without changes is switched to the branch and nothing
// is committed. A failing git command gives its process error; after the
// switch nothing is rolled back. Costs up to seven git processes.
[[nodiscard]] Status ScratchCommit(const Context& ctx, const std::string& root, const std::string& branch,
                                   const std::string& message, const Runner& runner = DefaultRunner());

// How many names FreeScratchBranch tries: base, base-2, ... base-<this>.
inline constexpr int kMaxScratchNames = 100;

// The first of base, base-2, base-3, ... that a snapshot on top of HEAD of
// the worktree at root can take and push without force: its local branch
// and its branch at `remote` are each missing or an ancestor of HEAD. Two
// tasks whose handoff IDs fold to one name, or an earlier attempt pushed
// elsewhere, thus never make every later push fail. The remote is asked
// once (ls-remote); when it cannot be asked, or remote is empty, only the
// local branches decide, and a push that follows fails with its own error.
// Fails with git's process error, the context's, or "no free scratch branch
// for <base>". Cost: one ls-remote and two or three git processes per name
// tried.
[[nodiscard]] Result<std::string> FreeScratchBranch(const Context& ctx, const std::string& root,
                                                    const std::string& base, const std::string& remote,
                                                    const Runner& runner = DefaultRunner());

// Pushes `branch` to `remote` (a plain push, never forced). Fails with
// "scratch branch and remote required" when either is empty, else with
// the process error of git push.
[[nodiscard]] Status ScratchPush(const Context& ctx, const std::string& root, const std::string& branch,
                                 const std::string& remote, const Runner& runner = DefaultRunner());

}  // namespace velmora::continuity
