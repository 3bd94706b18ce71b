// Event intake and lease tracking: the poll pass's reading of the feed, the
// task cache, the worker's leases and the sessions that end with their task.
#pragma once

#include <optional>

#include "internal/worker/worker.h"
#include "internal/domain/event.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

// The task a "TaskCreated" event describes, when it names a source, an
// external ID and a project; nullopt for every other event.
std::optional<domain::Task> created(const domain::Event& e);

// Takes in one event (task cache, lease, session, cursor). Cost: one agent
// host call for a completed task with a session; otherwise memory only.
void takeIn(const Context& ctx, worker& w, const domain::Event& e);

// Replaces the leases with those the coordinator's task list shows leased to
// this worker, caching every listed task; a list that fails to arrive or
// decode changes nothing. Cost: one coordinator request, read as it arrives;
// memory for the listed tasks that differ from the cache.
[[nodiscard]] Status reconcileLeases(const Context& ctx, worker& w);

// Fetches the task list once when a leased task is not cached.
// Cost: at most one coordinator request.
[[nodiscard]] Status hydrate(const Context& ctx, worker& w);

}  // namespace velmora::daemon
