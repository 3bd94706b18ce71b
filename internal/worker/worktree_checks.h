// What delivery and release check and mend in an agent's worktree before
// they take its work: TASK.md put back as the task renders it. The agent
// controls its worktree; these steps keep what it may have broken from
// stopping a delivery or a release for good. Loop thread.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Puts the worktree's TASK.md back as the cached task renders it, when the
// session recorded the hash of that rendering and anything else stands
// there, and logs it ("task T-1: TASK.md put back as the task renders it").
// Without a recorded hash there is nothing to put back and nothing happens.
// Fails with "verify immutable TASK.md: <cause>": the task is not cached
// ("task cache missing"), no longer renders to the recorded hash, or the file
// cannot be written. Cost: a stat and a small read; a write when it mends.
[[nodiscard]] Status putBackTaskFile(const worker& w, const std::string& task_id, const tolvar::Session& s);

// What the release path does before it consumes a report: mends what it can
// (TASK.md). Failures are logged, and the release goes on: the picker
// verifies TASK.md again. Cost: as putBackTaskFile.
void prepareRelease(worker& w, const std::string& task_id, const tolvar::Session& s);

}  // namespace velmora::daemon
