#include "internal/worker/start.h"

#include "internal/worker/start.h"
#include "internal/worker/state.h"
#include "internal/continuity/handoff.h"
#include "internal/continuity/pickup.h"
#include "internal/continuity/task_file.h"
#include "internal/git/git.h"
#include "internal/git/head.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/worktrees/git_worktrees.h"

namespace velmora::daemon {

Result<projectConfig> project(const worker& w, const domain::Task& task) {
  auto it = w.settings.projects.find(task.Project);
  if (it == w.settings.projects.end() || it->second.Repo.empty() || it->second.Root.empty() ||
      it->second.Remote.empty()) {
    return Fail("project " + Quote(task.Project) + " is not configured on worker");
  }
  return it->second;
}

Status syncBase(const Context& ctx, const worker& w, const projectConfig& p) {
  VELMORA_TRY(git::Run(ctx, *w.services.runner, p.Repo, {"fetch", p.Remote, "--prune"}, {.step = "fetch base checkout"}));
  auto branch = git::Run(ctx, *w.services.runner, p.Repo, {"symbolic-ref", "--quiet", "--short", "HEAD"}, git::kStdoutOnly);
  if (!branch) return Fail(Wrap("identify base branch", branch.error()));
  const std::string upstream = p.Remote + "/" + std::string(TrimSpace(*branch));
  VELMORA_TRY(
      git::Run(ctx, *w.services.runner, p.Repo, {"merge", "--ff-only", upstream}, {.step = "fast-forward base checkout"}));
  return Ok();
}

std::string taskHash(const domain::Task& task) { return continuity::TaskFileHash(task); }

namespace {

// A worktree left on this machine by an earlier agent of the task stands
// where that agent left it. When the task was worked on elsewhere since,
// the new anchor is ahead of it: a clean worktree whose HEAD the anchor
// descends from is moved there on the task branch, losing nothing. Anything
// else is left as it is for validation to refuse.
Status catchUpPickup(const Context& ctx, const worker& w, const std::string& path, const std::string& task_id,
                     const std::string& anchor) {
  auto head = git::HeadSHA(ctx, path, *w.services.runner);
  if (!head || *head == anchor) return Ok();
  auto status = git::Run(ctx, *w.services.runner, path, {"status", "--porcelain"}, git::kStdoutOnly);
  if (!status || !status->empty()) return Ok();
  if (!git::Run(ctx, *w.services.runner, path, {"merge-base", "--is-ancestor", *head, anchor})) return Ok();
  VELMORA_TRY(git::Run(ctx, *w.services.runner, path, {"switch", "-C", worktrees::kTaskBranchPrefix + task_id, anchor},
                       {.step = "update pickup worktree"}));
  return Ok();
}

}  // namespace

Status start(const Context& ctx, worker& w, const std::string& task_id, const std::string& handoff_ref) {
  const domain::Task& task = w.state.tasks.at(task_id);
  // Agent names fold case and punctuation, so two tasks ("A" and "a") can
  // map to one name; the agent host would then take both for one agent.
  const std::string name = tolvar::agentName(w.settings.harness, task.ID);
  for (const auto& [other, s] : w.state.sessions) {
    if (other != task.ID && s.AgentName == name) {
      return Fail("agent name " + Quote(name) + " of task " + Quote(task.ID) + " is already used by task " +
                  Quote(other));
    }
  }
  auto p = project(w, task);
  if (!p) return Fail(p.error());
  VELMORA_TRY(syncBase(ctx, w, *p));
  VELMORA_TRY(worktrees::CheckTaskID(task.ID));

  // A session that lost its pane takes its agent up again where it stood:
  // its worktree has moved on from any handoff, so it is neither rebuilt
  // nor validated against one, only checked to be the task's.
  std::string path;
  std::string task_file_sha = taskHash(task);
  auto lost = w.state.sessions.find(task.ID);
  if (lost != w.state.sessions.end() && !lost->second.PaneID.empty()) lost = w.state.sessions.end();
  if (lost != w.state.sessions.end() && !Exists(lost->second.Worktree)) {
    w.state.sessions.erase(lost);  // nothing left to take up: start afresh
    lost = w.state.sessions.end();
  }
  if (lost != w.state.sessions.end()) {
    path = lost->second.Worktree;
    if (!lost->second.TaskFileSHA.empty()) task_file_sha = lost->second.TaskFileSHA;
    auto branch = worktrees::CheckWorktree(ctx, *w.services.runner, p->Repo, path);
    if (!branch) return Fail(branch.error());
    if (!branch->starts_with(worktrees::kTaskBranchPrefix)) {
      return Fail("worktree: " + Quote(path) + " is on branch " + Quote(*branch) + ", not a task branch");
    }
  } else if (!handoff_ref.empty()) {
    auto doc = w.services.api.Artifact(ctx, handoff_ref);
    if (!doc) return Fail(doc.error());
    continuity::Handoff handoff;
    VELMORA_TRY(continuity::Decode(*doc, &handoff));
    VELMORA_TRY(git::Run(ctx, *w.services.runner, p->Repo, {"fetch", p->Remote, "--prune"}, {.step = "fetch pickup anchor"}));
    path = JoinPath(p->Root, task.ID);
    auto st = StatFile(path);
    if (!st && IsError(st.error(), ErrNotExist)) {
      // git runs in the base checkout, so a relative root must be made
      // absolute first; "--" keeps the path from reading as an option (the
      // anchor was validated not to begin with "-").
      VELMORA_TRY(git::Run(ctx, *w.services.runner, p->Repo,
                           {"worktree", "add", "-b", worktrees::kTaskBranchPrefix + task.ID, "--",
                            AbsolutePath(path).value_or(path), handoff.Anchor.GitSHA},
                           {.step = "create pickup worktree"}));
    } else {
      // Only a worktree of this project on one of the task's branches is
      // taken over (a release leaves it on its scratch branch).
      auto branch = worktrees::CheckWorktree(ctx, *w.services.runner, p->Repo, path);
      if (!branch) return Fail(branch.error());
      if (!branch->starts_with(worktrees::kTaskBranchPrefix)) {
        return Fail("worktree: " + Quote(path) + " is on branch " + Quote(*branch) + ", not a task branch");
      }
      VELMORA_TRY(catchUpPickup(ctx, w, path, task.ID, handoff.Anchor.GitSHA));
    }
    VELMORA_TRY(continuity::ValidatePickup(ctx, path, handoff, taskHash(task), *w.services.runner));
  } else {
    worktrees::GitWorktrees creator{p->Root, p->Repo, "", w.services.runner};
    auto created = creator.Create(ctx, task);
    if (!created) return Fail(created.error());
    path = *created;
  }

  auto opened = tolvar::Worktree(ctx, *w.services.tolvar, p->Repo, path);
  if (!opened) return Fail(opened.error());
  auto session = tolvar::StartAgent(ctx, *w.services.tolvar, path, w.settings.harness, task.ID, w.services.startTimings);
  if (!session) return Fail(session.error());
  session->TaskFileSHA = task_file_sha;
  const char* prompt = handoff_ref.empty() ? kFreshPrompt : kPickupPrompt;

  const bool again = lost != w.state.sessions.end();
  w.state.sessions[task.ID] = *session;
  VELMORA_TRY(save(w));
  Log("task " + task.ID + ": agent " + session->AgentName + " started " + (again ? "again " : "") + "in pane " +
      session->PaneID + " at " + path +
      (handoff_ref.empty() || again ? "" : " from handoff " + handoff_ref));
  VELMORA_TRY(tolvar::Prompt(ctx, *w.services.tolvar, session->PaneID, prompt, Duration::zero(), w.services.promptTimings));
  Log("task " + task.ID + ": start prompt delivered");
  return Ok();
}

}  // namespace velmora::daemon
