#include "internal/worktrees/git_worktrees.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "internal/continuity/task_file.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora::worktrees {

namespace {

// Runs `git -C dir args...` with combined output; a failure reads
// "<output>: <process error>" and keeps the process error as its cause.
Status RunGit(const Context& ctx, const Runner& runner, const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  std::string output;
  auto out = RunOutput(ctx, runner, std::move(argv), "", /*stdout_only=*/false, &output);
  if (!out) return Fail(WrapWith(out.error(), output + ": " + out.error().Text()));
  return Ok();
}

// Undoes a worktree that Create has just added, so that a later Create does
// not find it and take it for a finished one. It runs under its own short
// deadline: the caller's context may have ended, which may be why writing
// the task file failed.
void RemoveWorktree(const Runner& runner, const std::string& repo, const std::string& path,
                    const std::string& branch) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  if (RunGit(ctx, runner, repo, {"worktree", "remove", "--force", "--", path})) {
    (void)RunGit(ctx, runner, repo, {"branch", "-D", "--", branch});
  }
  cancel();
}


}  // namespace

Status CheckTaskID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Fail("worktree: invalid task ID " + Quote(id));
  }
  return Ok();
}

Status writeTaskFile(const Context& ctx, const std::string& worktree, const domain::Task& task,
                     const Runner& runner) {
  const std::string path = JoinPath(worktree, continuity::kTaskFileName);
  if (StatFile(path)) return Ok();
  VELMORA_TRY(WriteFile(path, continuity::RenderTaskFile(task), 0644));
  VELMORA_TRY(RunGit(ctx, runner, worktree, {"add", continuity::kTaskFileName}));
  VELMORA_TRY(RunGit(ctx, runner, worktree, {"commit", "-m", kTaskFileCommitMessage}));
  return Ok();
}

Result<std::string> GitWorktrees::Create(const Context& ctx, const domain::Task& task) const {
  if (Root.empty() || Repo.empty()) return Fail("worktree: root and repo required");
  VELMORA_TRY(CheckTaskID(task.ID));
  VELMORA_TRY(MkdirAll(Root, 0755));
  const Runner& git = runner != nullptr ? *runner : DefaultRunner();
  const std::string path = JoinPath(Root, task.ID);

  if (!Exists(path)) {
    const std::string branch = kTaskBranchPrefix + task.ID;
    // git runs in Repo, where a relative path would name another directory
    // than the one the rest of the worker uses; "--" keeps a path beginning
    // with "-" from reading as an option.
    // git runs in the base checkout: a relative path must not land there.
    const std::string git_path = AbsolutePath(path).value_or(path);
    VELMORA_TRY(RunGit(ctx, git, Repo, {"worktree", "add", "-b", branch, "--", git_path, "HEAD"}));
    if (auto st = writeTaskFile(ctx, path, task, git); !st) {
      RemoveWorktree(git, Repo, git_path, branch);
      return Fail(st.error());
    }
  }
  if (!TaskFileSHA.empty()) VELMORA_TRY(continuity::VerifyTaskFile(path, TaskFileSHA));
  return path;
}

}  // namespace velmora::worktrees
