// Task worktrees: every task is worked in its own git worktree, the
// directory Root/<task ID> on the branch "velmora/<task ID>", whose first
// commit adds the task's TASK.md. GitWorktrees creates them from the
// project's base checkout. A plain value; the runner it points to must
// outlive it. Safe across threads for different tasks.
#pragma once

#include <string>
#include <string_view>

#include "internal/domain/task.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::worktrees {

// Branches of task worktrees are this prefix followed by the task ID.
inline constexpr const char* kTaskBranchPrefix = "velmora/";
// The commit that adds the task file.
inline constexpr const char* kTaskFileCommitMessage = "velmora: TASK.md";

// Succeeds when the task ID can be a single path component: not empty, not
// "." or "..", without "/" and without a NUL byte. Otherwise fails with
// "worktree: invalid task ID <quoted ID>".
[[nodiscard]] Status CheckTaskID(std::string_view id);

struct GitWorktrees {
  std::string Root;         // task worktrees are made under it
  std::string Repo;         // the base checkout they are added from
  std::string TaskFileSHA;  // the expected TASK.md hash; empty: that of the task's rendered file
  const Runner* runner = nullptr;  // git; nullptr means DefaultRunner()

  // The worktree of the task, ready for an agent: Root/<ID>, a git worktree
  // of Repo on "velmora/<ID>" whose HEAD holds TASK.md with the expected
  // hash, as a regular file, unchanged in the working copy.
  //
  // Whatever an earlier attempt left (it may have been killed at any point)
  // is finished or rebuilt: a branch without a worktree is reused when it
  // carries the task file, else recreated when it holds nothing of its own;
  // a worktree whose TASK.md commit was never made is rebuilt (no agent ever
  // worked there). A path that is anything else (a file, a link, another
  // repository's directory, a worktree on another branch) is refused and
  // left untouched: "worktree: \"<path>\" is not a worktree of \"<repo>\"",
  // "worktree: \"<path>\" is on branch \"x\", not \"velmora/<ID>\"".
  //
  // Other failures: "worktree: root and repo required", the invalid-ID
  // error, a file error, "<git output>: <process error>" for a failing git
  // command, "worktree: branch \"velmora/<ID>\" exists without the task's
  // TASK.md", "worktree: <path>/TASK.md is not a regular file", "TASK.md
  // changed". When committing TASK.md fails, the new worktree and its
  // branch are removed again, each on its own. Runs a handful of git
  // processes under ctx (and up to three more, under a deadline of their
  // own, to undo a failed commit).
  [[nodiscard]] Result<std::string> Create(const Context& ctx, const domain::Task& task) const;
};

// The branch a worktree of repo at path is on ("" when detached). Fails with
// "worktree: \"<path>\" is not a worktree of \"<repo>\"" when path is not the top
// directory of a git worktree sharing repo's repository (a file, a link, a
// subdirectory, another repository). Costs three git processes.
[[nodiscard]] Result<std::string> CheckWorktree(const Context& ctx, const Runner& runner, const std::string& repo,
                                                const std::string& path);

// Commits TASK.md in a worktree whose HEAD does not hold it yet: the
// rendered file is written (0644, never through a link), then "git add
// TASK.md" and "git commit -m 'velmora: TASK.md'". Nothing when HEAD holds
// it already. A write failure is returned unchanged, a git failure as "<git
// output>: <process error>". Used by Create; declared here for its tests.
[[nodiscard]] Status writeTaskFile(const Context& ctx, const std::string& worktree, const domain::Task& task,
                                   const Runner& runner = DefaultRunner());

}  // namespace velmora::worktrees
