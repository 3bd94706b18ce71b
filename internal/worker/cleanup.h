// Clean-up once a task has left this machine: after a completion the
// coordinator accepted, or a release it took, the task's worktree and its
// local branches go, so that months of tasks do not fill the disk; after a
// completion, the task's scratch branches on the remote go too. Nothing
// that is not on the remote is ever removed: a worktree holding anything
// else is kept, with one log line. Failures are logged and never retried.
// Loop thread.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/tolvar/session.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// head: the commit the remote now holds for the task (the result, or the
// release's anchor). Cost: a few git processes in the worktree and the base
// checkout; after a completion one ls-remote and at most one push.
void cleanUpAfterTask(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s,
                      const std::string& head, bool completed);

}  // namespace velmora::daemon
