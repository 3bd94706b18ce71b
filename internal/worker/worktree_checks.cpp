#include "internal/worker/worktree_checks.h"

#include "internal/continuity/task_file.h"
#include "internal/platform/log.h"

namespace velmora::daemon {

Status putBackTaskFile(const worker& w, const std::string& task_id, const tolvar::Session& s) {
  if (s.TaskFileSHA.empty()) return Ok();
  auto task = w.state.tasks.find(task_id);
  if (task == w.state.tasks.end()) return Fail(Wrap("verify immutable TASK.md", Error("task cache missing")));
  auto restored = continuity::RestoreTaskFile(s.Worktree, task->second, s.TaskFileSHA);
  if (!restored) return Fail(Wrap("verify immutable TASK.md", restored.error()));
  if (*restored) Log("task " + task_id + ": TASK.md put back as the task renders it");
  return Ok();
}

void prepareRelease(worker& w, const std::string& task_id, const tolvar::Session& s) {
  if (Status put = putBackTaskFile(w, task_id, s); !put) Log("release " + task_id + ": " + put.error().Text());
}

}  // namespace velmora::daemon
