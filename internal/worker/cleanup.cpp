#include "internal/worker/cleanup.h"

#include "internal/git/git.h"
#include "internal/git/head.h"
#include "internal/harness/release.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/agent.h"
#include "internal/worker/start.h"
#include "internal/worktrees/git_worktrees.h"

namespace velmora::daemon {

namespace {

// The scratch branch names an agent of the task could have used, on any
// machine and with any harness: each handoff ID, alone or with "-N".
bool scratchOfTask(std::string_view branch, const std::string& task_id) {
  if (!branch.starts_with(harness::kScratchBranchPrefix)) return false;
  std::string_view name = branch.substr(harness::kScratchBranchPrefix.size());
  for (const char* kind : {"claude", "codex", "opencode"}) {
    tolvar::Session agent;
    agent.AgentName = tolvar::agentName(kind, task_id);
    const std::string id = harness::handoffID(agent);
    if (name == id) return true;
    if (name.starts_with(id + "-") && name.size() > id.size() + 1 &&
        name.substr(id.size() + 1).find_first_not_of("0123456789") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Deletes the task's scratch branches on the remote whose work the result
// holds: a branch whose tip the result does not contain (another task's,
// whose ID folds to the same name) is left alone. An ordinary delete.
void dropRemoteScratch(const Context& ctx, const worker& w, const std::string& task_id, const projectConfig& p,
                       const std::string& result) {
  const Runner& run = *w.services.runner;
  auto listed = git::Run(ctx, run, p.Repo,
                         {"ls-remote", "--heads", "--", p.Remote, std::string(harness::kScratchBranchPrefix) + "*"},
                         git::kStdoutOnly);
  if (!listed) return Log("task " + task_id + ": list scratch branches: " + OneLine(listed.error().Text()));
  std::vector<std::string> gone;
  for (const std::string& line : Split(*listed, '\n')) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.compare(tab + 1, 11, "refs/heads/") != 0) continue;
    const std::string sha = line.substr(0, tab);
    const std::string branch = line.substr(tab + 1 + 11);
    if (!scratchOfTask(branch, task_id)) continue;
    if (!git::Run(ctx, run, p.Repo, {"merge-base", "--is-ancestor", sha, result})) continue;
    gone.push_back(branch);
  }
  if (gone.empty()) return;
  std::vector<std::string> args = {"push", "--", p.Remote};
  for (const std::string& b : gone) args.push_back(":refs/heads/" + b);
  if (auto pushed = git::Run(ctx, run, p.Repo, args, {.step = "delete scratch branches"}); !pushed) {
    return Log("task " + task_id + ": " + OneLine(pushed.error().Text()));
  }
  Log("task " + task_id + ": deleted " + std::to_string(gone.size()) + " scratch branch(es) from " + p.Remote);
}

}  // namespace

void cleanUpAfterTask(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s,
                      const std::string& head, bool completed) {
  // Kept for debugging means all of it, the remote's scratch branches too:
  // they hold each rotation's snapshot.
  if (w.settings.keepWorktrees) return;
  auto task = w.state.tasks.find(task_id);
  if (task == w.state.tasks.end()) return;
  auto p = project(w, task->second);
  if (!p) return;
  std::unique_lock base_held = w.services.repoLocks->Lock(p->Repo);
  if (completed && !head.empty()) dropRemoteScratch(ctx, w, task_id, *p, head);
  if (s.Worktree.empty() || !IsDir(s.Worktree)) return;

  const Runner& run = *w.services.runner;
  // Everything must be on the remote: the commit it holds, and no file of
  // any kind (ignored ones too) beside it.
  auto at = git::HeadSHA(ctx, s.Worktree, run);
  auto status = git::Run(ctx, run, s.Worktree, {"status", "--porcelain", "--ignored", "--untracked-files=all"},
                         git::kStdoutOnly);
  if (!at || !status || *at != head || !TrimSpace(*status).empty()) {
    const std::string why = !at || !status ? "its state cannot be read"
                            : *at != head  ? "its HEAD is not what the remote holds"
                                           : "it holds files that are not on the remote";
    return Log("task " + task_id + ": worktree " + s.Worktree + " kept: " + why);
  }
  if (auto removed = git::Run(ctx, run, p->Repo, {"worktree", "remove", "--", AbsolutePath(s.Worktree).value_or(s.Worktree)},
                              {.step = "remove worktree"});
      !removed) {
    return Log("task " + task_id + ": " + OneLine(removed.error().Text()));
  }
  // Local branches of the task: their commits are on the remote.
  auto local = git::Run(ctx, run, p->Repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"},
                        git::kStdoutOnly);
  std::vector<std::string> args = {"branch", "-D", "--"};
  for (const std::string& b : local ? Split(*local, '\n') : std::vector<std::string>{}) {
    if (b == worktrees::kTaskBranchPrefix + task_id || scratchOfTask(b, task_id)) args.push_back(b);
  }
  if (args.size() > 3) {
    if (auto dropped = git::Run(ctx, run, p->Repo, args, {.step = "delete task branches"}); !dropped) {
      Log("task " + task_id + ": " + OneLine(dropped.error().Text()));
    }
  }
  Log("task " + task_id + ": worktree " + s.Worktree + " removed");
}

}  // namespace velmora::daemon
