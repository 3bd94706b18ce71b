#include "internal/worktrees/git_worktrees.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/git/git.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"

namespace velmora::worktrees {

namespace {

// Runs `git -C dir args...` with combined output; a failure reads
// "<output>: <process error>" and keeps the process error as its cause.
Status RunGit(const Context& ctx, const Runner& runner, const std::string& dir, std::vector<std::string> args) {
  ProcessResult failed;
  auto out = git::Run(ctx, runner, dir, std::move(args), {.result_on_failure = &failed});
  if (!out) return Fail(git::OutputError(failed.output, out.error()));
  return Ok();
}

// Standard output of `git -C dir args...`, trimmed.
Result<std::string> GitValue(const Context& ctx, const Runner& runner, const std::string& dir,
                             std::vector<std::string> args) {
  auto out = git::Run(ctx, runner, dir, std::move(args), git::kStdoutOnly);
  if (!out) return Fail(out.error());
  return std::string(TrimSpace(*out));
}

// Whether git succeeds (a yes/no question such as --is-ancestor); a context
// that ended is an error, not a "no".
Result<bool> GitSays(const Context& ctx, const Runner& runner, const std::string& dir,
                     std::vector<std::string> args) {
  auto r = GitValue(ctx, runner, dir, std::move(args));
  if (r) return true;
  if (ctx.Err()) return Fail(ctx.Err());
  return false;
}

// The hash of TASK.md as committed at rev, or "" when rev does not hold it.
Result<std::string> CommittedTaskFileHash(const Context& ctx, const Runner& runner, const std::string& dir,
                                          const std::string& rev) {
  // Hashed whole: a cut file would read as one that changed.
  auto out = git::Run(ctx, runner, dir, {"show", rev + ":" + continuity::kTaskFileName},
                      {.output = git::Output::kStdout, .max_output = git::kMaxListing});
  if (!out) {
    if (ctx.Err()) return Fail(ctx.Err());
    return std::string();
  }
  return domain::Hash(*out);
}

Result<bool> BranchExists(const Context& ctx, const Runner& runner, const std::string& repo,
                          const std::string& branch) {
  return GitSays(ctx, runner, repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
}

// Whether the branch holds no commit of its own: it is missing, or points at
// a commit the base checkout's HEAD already has.
Result<bool> HoldsNothingOfItsOwn(const Context& ctx, const Runner& runner, const std::string& repo,
                                  const std::string& branch) {
  auto exists = BranchExists(ctx, runner, repo, branch);
  if (!exists || !*exists) return exists ? Result<bool>(true) : Fail(exists.error());
  return GitSays(ctx, runner, repo, {"merge-base", "--is-ancestor", "refs/heads/" + branch, "HEAD"});
}

// Deletes the branch when it exists.
Status DropBranch(const Context& ctx, const Runner& runner, const std::string& repo, const std::string& branch) {
  auto exists = BranchExists(ctx, runner, repo, branch);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  return RunGit(ctx, runner, repo, {"branch", "-D", "--", branch});
}

// Whether git lists path (absolute) among repo's worktrees.
Result<bool> Registered(const Context& ctx, const Runner& runner, const std::string& repo, const std::string& path) {
  auto list = git::Run(ctx, runner, repo, {"worktree", "list", "--porcelain"},
                       {.output = git::Output::kStdout, .max_output = git::kMaxListing});
  if (!list) return Fail(list.error());
  for (const std::string& line : Split(TrimSpace(*list), '\n')) {
    if (line == "worktree " + path) return true;
  }
  return false;
}

// Undoes a worktree and its branch. Each step is tried whatever became of
// the one before: a branch left without its worktree (or the other way
// round) would make every later attempt fail. Runs under its own short
// deadline: the caller's context may have ended, which may be why the
// attempt failed.
void RemoveWorktree(const Runner& runner, const std::string& repo, const std::string& path,
                    const std::string& branch) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  // The directory was made by this very attempt and no agent has seen it:
  // when git will not remove it, it goes by hand, so that git lets the
  // branch go too (it keeps a branch that a worktree has checked out).
  if (!RunGit(ctx, runner, repo, {"worktree", "remove", "--force", "--", path})) (void)RemoveAll(path);
  (void)RunGit(ctx, runner, repo, {"worktree", "prune"});
  (void)RunGit(ctx, runner, repo, {"branch", "-D", "--", branch});
  cancel();
}

// TASK.md in the worktree must be a regular file whose committed and
// working contents both have the expected hash.
Status VerifyCommitted(const Context& ctx, const Runner& runner, const std::string& wt, const std::string& expected) {
  const std::string file = JoinPath(wt, continuity::kTaskFileName);
  auto info = LstatFile(file);
  if (info && !info->is_regular) return Fail("worktree: " + file + " is not a regular file");
  auto committed = CommittedTaskFileHash(ctx, runner, wt, "HEAD");
  if (!committed) return Fail(committed.error());
  if (*committed != expected) return Fail("TASK.md changed");
  return continuity::VerifyTaskFile(wt, expected);
}

// Adds the worktree at path (nothing there), reusing the task branch when
// it already carries the task file.
Status AddWorktree(const Context& ctx, const Runner& runner, const std::string& repo, const std::string& path,
                   const std::string& branch, const std::string& expected) {
  // A worktree directory removed by hand stays registered, and git then
  // refuses to add one at its path.
  VELMORA_TRY(RunGit(ctx, runner, repo, {"worktree", "prune"}));
  auto exists = BranchExists(ctx, runner, repo, branch);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    auto carried = CommittedTaskFileHash(ctx, runner, repo, "refs/heads/" + branch);
    if (!carried) return Fail(carried.error());
    if (*carried == expected) return RunGit(ctx, runner, repo, {"worktree", "add", "--", path, branch});
    auto empty = HoldsNothingOfItsOwn(ctx, runner, repo, branch);
    if (!empty) return Fail(empty.error());
    if (!*empty) return Fail("worktree: branch " + Quote(branch) + " exists without the task's TASK.md");
    VELMORA_TRY(DropBranch(ctx, runner, repo, branch));
  }
  return RunGit(ctx, runner, repo, {"worktree", "add", "-b", branch, "--", path, "HEAD"});
}

}  // namespace

Status CheckTaskID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return Fail("worktree: invalid task ID " + Quote(id));
  }
  return Ok();
}

Result<std::string> CheckWorktree(const Context& ctx, const Runner& runner, const std::string& repo,
                                  const std::string& path) {
  const std::string not_ours = "worktree: " + Quote(path) + " is not a worktree of " + Quote(repo);
  auto info = LstatFile(path);
  if (!info || info->is_symlink || !info->is_dir) return Fail(not_ours);
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (ec) return Fail(not_ours);
  auto top = GitValue(ctx, runner, path, {"rev-parse", "--show-toplevel"});
  if (!top || *top != real) return Fail(ctx.Err() ? ctx.Err() : Error(not_ours));
  auto mine = GitValue(ctx, runner, path, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  auto theirs = GitValue(ctx, runner, repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!mine || !theirs || *mine != *theirs) return Fail(ctx.Err() ? ctx.Err() : Error(not_ours));
  auto branch = GitValue(ctx, runner, path, {"branch", "--show-current"});
  if (!branch) return Fail(branch.error());
  return *branch;
}

Status writeTaskFile(const Context& ctx, const std::string& worktree, const domain::Task& task,
                     const Runner& runner) {
  auto committed = CommittedTaskFileHash(ctx, runner, worktree, "HEAD");
  if (!committed) return Fail(committed.error());
  if (!committed->empty()) return Ok();
  const std::string path = JoinPath(worktree, continuity::kTaskFileName);
  VELMORA_TRY(WriteRegularFile(path, continuity::RenderTaskFile(task), 0644));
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
  const std::string branch = kTaskBranchPrefix + task.ID;
  const std::string expected = TaskFileSHA.empty() ? continuity::TaskFileHash(task) : TaskFileSHA;
  // git runs in the base checkout: a relative path must not land there.
  const std::string git_path = AbsolutePath(path).value_or(path);

  // At most one rebuild: what it leaves is a fresh worktree.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!LstatFile(path)) {
      VELMORA_TRY(AddWorktree(ctx, git, Repo, git_path, branch, expected));
      if (auto st = writeTaskFile(ctx, path, task, git); !st) {
        RemoveWorktree(git, Repo, git_path, branch);
        return Fail(st.error());
      }
      VELMORA_TRY(VerifyCommitted(ctx, git, path, expected));
      return path;
    }

    auto on = CheckWorktree(ctx, git, Repo, path);
    if (!on) {
      if (ctx.Err()) return Fail(ctx.Err());
      // What a start killed inside "git worktree add" leaves: a directory
      // git has registered but not finished (no .git yet), or an empty one.
      auto registered = Registered(ctx, git, Repo, git_path);
      if (!registered) return Fail(registered.error());
      if (*registered && !LstatFile(JoinPath(path, ".git"))) {
        VELMORA_TRY(RemoveAll(path));
        VELMORA_TRY(RunGit(ctx, git, Repo, {"worktree", "prune"}));
        continue;
      }
      auto entries = ListDir(path);
      if (entries && entries->empty() && !*registered && ::rmdir(path.c_str()) == 0) continue;
      return Fail(on.error());
    }
    if (*on != branch) {
      return Fail("worktree: " + Quote(path) + " is on branch " + Quote(*on) + ", not " + Quote(branch));
    }
    auto committed = CommittedTaskFileHash(ctx, git, path, "HEAD");
    if (!committed) return Fail(committed.error());
    if (!committed->empty()) {
      VELMORA_TRY(VerifyCommitted(ctx, git, path, expected));
      return path;
    }
    // The TASK.md commit was never made, so no agent was ever started here:
    // rebuild it from scratch, unless the branch holds work of its own.
    auto empty = HoldsNothingOfItsOwn(ctx, git, Repo, branch);
    if (!empty) return Fail(empty.error());
    if (!*empty) return Fail("worktree: branch " + Quote(branch) + " exists without the task's TASK.md");
    VELMORA_TRY(RunGit(ctx, git, Repo, {"worktree", "remove", "--force", "--", git_path}));
    VELMORA_TRY(DropBranch(ctx, git, Repo, branch));
  }
  return Fail("worktree: " + Quote(path) + " could not be rebuilt");
}

}  // namespace velmora::worktrees
