// One task's slow step (an agent start, a delivery, a release, a handoff
// request) run on a worker of its own: a copy of the settings and services
// and of the records the step reads, with the worker's own records taken
// back from it afterwards for that task only. With a StepRunner the step
// runs beside the loop, and each save it makes is a checkpoint applied on
// the loop thread before the step goes on, so that what a step records as
// sent before sending it is on disk first, as when it ran in the pass.
// Without one it runs at once, in the pass.
// Loop thread.
#pragma once

#include <functional>
#include <string>

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Whether the task has a step queued, running or not yet taken in: nothing
// else may act on its session meanwhile.
bool stepBusy(const worker& w, const std::string& task_id);

// The step's work, given the task's own worker.
using TaskStep = std::function<void(const Context& ctx, worker& own)>;

// Runs (or queues) the step; false when the task already has one.
bool runTaskStep(const Context& ctx, worker& w, const std::string& task_id, const std::string& what, TaskStep step);

// Applies the outcomes of finished steps and the checkpoints waiting; the
// loop calls it before each pass and whenever the runner wakes it.
size_t takeInSteps(worker& w);

}  // namespace velmora::daemon
