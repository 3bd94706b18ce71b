/*
 * Mends a session's worktree and decides whether its report may be taken. prepareRelease removes a
 * stale lock, restores TASK.md, then asks git about an unfinished operation; only that last answer
 * can hold the release back. A clear worktree marks the step succeeded and withdraws an earlier
 * release notice, while a blocked one marks it failed and queues a notice for the agent.
 */
#include "internal/worker/worktree_checks.h"

#include "internal/continuity/task_file.h"
#include "internal/git/index_lock.h"
#include "internal/git/unfinished.h"
#include "internal/platform/log.h"
#include "internal/worker/last_error.h"
#include "internal/worker/notice.h"

namespace velmora::daemon {

namespace {

constexpr std::string_view kReleaseCheckStep = "release check";

}  // namespace

void clearStaleIndexLock(const Context& ctx, const worker& w, const std::string& task_id, const tolvar::Session& s,
                         Time started) {
  // The result has three outcomes: an error, an empty string when no lock was removed, or the path
  // of the removed lock.
  auto removed = git::RemoveStaleIndexLock(ctx, *w.services.runner, s.Worktree, started);
  if (!removed) return Log("task " + task_id + ": stale git index lock: " + removed.error().Text());
  if (!removed->empty()) Log("task " + task_id + ": removed stale git index lock " + *removed);
}

Status putBackTaskFile(const worker& w, const std::string& task_id, const tolvar::Session& s) {
  if (s.TaskFileSHA.empty()) return Ok();
  auto task = w.state.tasks.find(task_id);
  if (task == w.state.tasks.end()) return Fail(Wrap("verify immutable TASK.md", Error("task cache missing")));
  auto restored = continuity::RestoreTaskFile(s.Worktree, task->second, s.TaskFileSHA);
  if (!restored) return Fail(Wrap("verify immutable TASK.md", restored.error()));
  if (*restored) Log("task " + task_id + ": TASK.md put back as the task renders it");
  return Ok();
}

bool prepareRelease(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session& s) {
  clearStaleIndexLock(ctx, w, task_id, s, Time::NowUTC());
  if (Status put = putBackTaskFile(w, task_id, s); !put) Log("release " + task_id + ": " + put.error().Text());

  auto unfinished = git::UnfinishedOperation(ctx, *w.services.runner, s.Worktree);
  // An empty answer means no operation is under way. An error is kept apart from it, so a git that
  // cannot answer never lets the release through.
  if (unfinished && unfinished->empty()) {
    stepSucceeded(w, task_id, kReleaseCheckStep);
    // A notice about another subject stays. s is the caller's session, so the change is copied
    // into w.state as well.
    if (s.NoticeAbout == tolvar::kNoticeRelease) {
      clearNotice(s);
      w.state.sessions[task_id] = s;
    }
    return true;
  }
  const std::string what = "release " + task_id;
  const Error err = Wrap("unfinished git operation", unfinished ? Error(*unfinished) : unfinished.error());
  if (!unfinished) {
    // The agent is not told here: a failed check gives it nothing to finish or abort.
    stepFailed(w, task_id, kReleaseCheckStep, Wrap(what, err), what + ": " + err.Text());
    return false;
  }
  stepFailed(w, task_id, kReleaseCheckStep, Wrap(what, err));
  const std::string text = "Your handoff report was not taken yet: in the worktree " + *unfinished +
                           ". Finish it or abort it; the report is taken once the worktree is clear.";
  // The text names the operation, so a merge followed by a rebase is told anew, while the same
  // merge on the next pass stops here, before the error is recorded and logged again.
  if (s.NoticeAbout == tolvar::kNoticeRelease && s.Notice == text) return false;  // told already
  recordError(w, Wrap(what, err));
  Log(what + ": " + err.Text());
  queueNotice(w, task_id, s, tolvar::kNoticeRelease, text);
  sendNotice(ctx, w, task_id, s);
  return false;
}

}  // namespace velmora::daemon
