#include "internal/worker/start.h"
#include "internal/worker/step_runner.h"

#include <vector>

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

// Branches set aside, keeping commits that no anchor holds, are this prefix
// followed by the task ID and a time. Beside "velmora/", like the scratch
// branches, so that no task ID can clash with them.
constexpr const char* kStaleBranchPrefix = "velmora-stale/";

// "20261220T045425Z": a time for names of files and branches.
std::string Stamp(const Time& t) {
  std::string out;
  for (char c : t.UTC().RFC3339().substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

// Whether git says yes (exit status 0) or no (1) to a question such as
// merge-base --is-ancestor; anything else is its error.
Result<bool> Asks(const Context& ctx, const Runner& runner, const std::string& dir, std::vector<std::string> args) {
  ProcessResult failed;
  auto r = git::Run(ctx, runner, dir, std::move(args), {.output = git::Output::kStdout, .result_on_failure = &failed});
  if (r) return true;
  if (failed.term_signal == 0 && failed.exit_code == 1 && !ctx.Err()) return false;
  return Fail(r.error());
}

// Makes the task branch free to stand at the anchor: missing, or holding
// nothing the anchor lacks. A branch with commits of its own (an agent left
// running after its release went on committing) is renamed aside, never
// moved, so that nothing is lost. Cost: up to three git processes.
Status FreeTaskBranch(const Context& ctx, const Runner& runner, const std::string& repo, const std::string& task_id,
                      const std::string& anchor) {
  const std::string branch = worktrees::kTaskBranchPrefix + task_id;
  auto exists = Asks(ctx, runner, repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  auto behind = Asks(ctx, runner, repo, {"merge-base", "--is-ancestor", "refs/heads/" + branch, anchor});
  if (!behind) return Fail(behind.error());
  if (*behind) return Ok();
  const std::string aside = kStaleBranchPrefix + task_id + "-" + Stamp(Time::NowUTC());
  VELMORA_TRY(git::Run(ctx, runner, repo, {"branch", "-m", "--", branch, aside}, {.step = "set task branch aside"}));
  Log("task " + task_id + ": branch " + branch + " held commits the anchor lacks; renamed " + aside);
  return Ok();
}

// A worktree that cannot stand at the anchor goes to <path>.stale-<UTC
// time>, whole and still a worktree of the repository; when it is on the
// task branch, that branch goes with it under a name of its own. Cost: two
// git processes.
Status MoveAside(const Context& ctx, const Runner& runner, const projectConfig& p, const std::string& path,
                 const std::string& task_id, const std::string& branch, const std::string& why) {
  const std::string stamp = Stamp(Time::NowUTC());
  const std::string task_branch = worktrees::kTaskBranchPrefix + task_id;
  if (branch == task_branch) {
    VELMORA_TRY(git::Run(ctx, runner, path, {"branch", "-m", "--", task_branch, kStaleBranchPrefix + task_id + "-" + stamp},
                         {.step = "set task branch aside"}));
  }
  const std::string from = AbsolutePath(path).value_or(path);
  const std::string to = from + ".stale-" + stamp;
  VELMORA_TRY(git::Run(ctx, runner, p.Repo, {"worktree", "move", "--", from, to}, {.step = "move worktree aside"}));
  Log("task " + task_id + ": worktree " + path + " " + why + "; moved aside to " + to);
  return Ok();
}

// A worktree left on this machine by an earlier agent of the task is taken
// over when it can stand at the anchor on the task branch without losing
// anything: it is at the anchor (a release left it on its scratch branch,
// perhaps), or clean and behind it (the task was worked on elsewhere
// since). Then it is put on the task branch at the anchor, and true is
// returned. Any other worktree of the project there (an agent left running
// went on committing, or left work uncommitted behind the anchor) is moved
// aside, and false returned: the pickup is made afresh. A path that is no
// worktree of the project is refused and left alone.
Result<bool> TakeOver(const Context& ctx, const worker& w, const projectConfig& p, const std::string& path,
                      const std::string& task_id, const std::string& anchor) {
  const Runner& runner = *w.services.runner;
  auto branch = worktrees::CheckWorktree(ctx, runner, p.Repo, path);
  if (!branch) return Fail(branch.error());
  auto head = git::HeadSHA(ctx, path, runner);
  if (!head) return Fail(head.error());
  if (*head != anchor) {
    auto status = git::Run(ctx, runner, path, {"status", "--porcelain"}, git::kStdoutOnly);
    if (!status) return Fail(status.error());
    auto behind = Asks(ctx, runner, path, {"merge-base", "--is-ancestor", *head, anchor});
    if (!behind) return Fail(behind.error());
    if (!status->empty() || !*behind) {
      const std::string why = status->empty() ? "holds " + *head + ", which anchor " + anchor + " lacks"
                                              : "has uncommitted work and is not at anchor " + anchor;
      VELMORA_TRY(MoveAside(ctx, runner, p, path, task_id, *branch, why));
      return false;
    }
  }
  const std::string task_branch = worktrees::kTaskBranchPrefix + task_id;
  if (*branch == task_branch && *head == anchor) return true;
  if (*branch != task_branch) VELMORA_TRY(FreeTaskBranch(ctx, runner, p.Repo, task_id, anchor));
  // Uncommitted files at the anchor travel with the switch.
  VELMORA_TRY(git::Run(ctx, runner, path, {"switch", "-C", task_branch, anchor}, {.step = "update pickup worktree"}));
  return true;
}

}  // namespace

Status agentNameFree(const worker& w, const std::string& task_id) {
  // Agent names fold case and punctuation, so two tasks ("A" and "a") can
  // map to one name; the agent host would then take both for one agent.
  const std::string name = tolvar::agentName(w.settings.harness, task_id);
  auto taken = [&](const std::string& other) {
    return Fail("agent name " + Quote(name) + " of task " + Quote(task_id) + " is already used by task " + Quote(other));
  };
  for (const auto& [other, s] : w.state.sessions) {
    if (other != task_id && s.AgentName == name) return taken(other);
  }
  // A start beside the loop has no session yet.
  if (w.services.steps != nullptr) {
    for (const auto& [other, l] : w.state.leases) {
      if (other != task_id && w.services.steps->StepOf(other) == "start" &&
          tolvar::agentName(w.settings.harness, other) == name) {
        return taken(other);
      }
    }
  }
  return Ok();
}

Status start(const Context& ctx, worker& w, const std::string& task_id, const std::string& handoff_ref) {
  const domain::Task& task = w.state.tasks.at(task_id);
  VELMORA_TRY(agentNameFree(w, task.ID));
  auto p = project(w, task);
  if (!p) return Fail(p.error());
  // Until the worktree stands, git works in the base checkout.
  std::unique_lock base_held = w.services.repoLocks->Lock(p->Repo);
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
    const std::string& anchor = handoff.Anchor.GitSHA;
    auto st = StatFile(path);
    bool fresh = !st && IsError(st.error(), ErrNotExist);
    if (!fresh) {
      auto kept = TakeOver(ctx, w, *p, path, task.ID, anchor);
      if (!kept) return Fail(kept.error());
      fresh = !*kept;
    }
    if (fresh) {
      // A worktree directory removed by hand stays registered, holding its
      // branch; git then refuses both.
      VELMORA_TRY(git::Run(ctx, *w.services.runner, p->Repo, {"worktree", "prune"}, {.step = "create pickup worktree"}));
      VELMORA_TRY(FreeTaskBranch(ctx, *w.services.runner, p->Repo, task.ID, anchor));
      // git runs in the base checkout, so a relative root must be made
      // absolute first; "--" keeps the path from reading as an option (the
      // anchor was validated not to begin with "-"). The branch, when it is
      // there, holds nothing the anchor lacks.
      VELMORA_TRY(git::Run(ctx, *w.services.runner, p->Repo,
                           {"worktree", "add", "-B", worktrees::kTaskBranchPrefix + task.ID, "--",
                            AbsolutePath(path).value_or(path), anchor},
                           {.step = "create pickup worktree"}));
    }
    VELMORA_TRY(continuity::ValidatePickup(ctx, path, handoff, taskHash(task), *w.services.runner));
  } else {
    worktrees::GitWorktrees creator{p->Root, p->Repo, "", w.services.runner};
    auto created = creator.Create(ctx, task);
    // Its git failures begin with git's own words; the journal must say which step met them.
    if (!created) return Fail(Wrap("create worktree", created.error()));
    path = *created;
  }

  base_held.unlock();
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
