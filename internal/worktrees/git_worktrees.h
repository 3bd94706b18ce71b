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
  std::string TaskFileSHA;  // when not empty, TASK.md is verified against it
  const Runner* runner = nullptr;  // git; nullptr means DefaultRunner()

  // The worktree of the task, created when nothing exists at its path: a new
  // branch at the base checkout's HEAD, TASK.md written and committed unless
  // the base commit already holds one. An existing path is returned as it
  // is (no git command). With TaskFileSHA set, TASK.md is then verified.
  //
  // Fails with "worktree: root and repo required", the invalid-ID error, a
  // directory or file error unchanged, "<git output>: <process error>" for
  // a failing git command, or the verification error. When writing or
  // committing TASK.md fails, the new worktree and its branch are removed
  // again, so the next call starts afresh instead of returning a worktree
  // without its task file. Runs up to three git processes under ctx (and
  // two more, under a deadline of their own, to undo a failed one).
  [[nodiscard]] Result<std::string> Create(const Context& ctx, const domain::Task& task) const;
};

// Writes and commits TASK.md in a fresh worktree: nothing when the file is
// already there; else the rendered file (0644), then "git add TASK.md" and
// "git commit -m 'velmora: TASK.md'". A write failure is returned unchanged,
// a git failure as "<git output>: <process error>". Used by Create; declared
// here for its tests.
[[nodiscard]] Status writeTaskFile(const Context& ctx, const std::string& worktree, const domain::Task& task,
                                   const Runner& runner = DefaultRunner());

}  // namespace velmora::worktrees
