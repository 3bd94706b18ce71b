// Finalisation and delivery: turning a worktree whose agent created
// `.velmora/done` into a delivered result. The quality gate runs, TASK.md is
// put back as the task renders it, everything but the marker is committed
// on the task branch, the branch is pushed to the project's remote and the remote is
// asked whether it now holds exactly that commit. Finalisation keeps no
// state: a failed attempt leaves the git state it reached, and the next
// attempt starts over on it (a commit already made is found, not made
// again). Once it has succeeded, the session records what it produced and
// what the later steps did, and the delivery goes on from there.
#pragma once

#include <string>
#include <vector>

#include "internal/worker/worker.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/timefmt.h"

namespace velmora::daemon {

// What a delivery proves; stored as an artifact beside the completion.
struct completionEvidence {
  std::string TaskID;
  std::string Project;
  std::string Worker;
  std::string Harness;
  std::string PaneID;
  std::string BaseSHA;
  std::string ResultSHA;
  std::string Branch;
  std::string Remote;
  std::string QualityGate;  // omitted when empty
  int GateExit = 0;
  Time CompletedAt;  // UTC
};

// Compact JSON, keys in field order.
std::string EncodeEvidence(const completionEvidence& e);

// Delivers the task's worktree. On success the result commit is on the
// remote's branch velmora/<task ID> and the evidence names it. Fails with
// the step's error ("task cache missing", "verify immutable TASK.md: ...",
// "quality gate \"make\": <output>: exit status 2", "quality gate
// \"make\": <output>: killed after the time limit of 1800s", "TASK.md was
// modified", "result branch: ...", "push result: ...", "verify pushed sha:
// got ...", "unfinished git operation: a merge is in progress"). When the
// failure is one only the agent can mend (an unfinished merge or rebase,
// another branch checked out, its gate failed), *notice (when given)
// receives what to tell it. The journal is told when the gate starts and
// how it ended, with how long it took.
// Cost: up to fourteen git processes (one push, one ls-remote), a scan of
// /proc when an index lock is found, and the gate for at most
// w.settings.gateTimeout.
[[nodiscard]] Result<completionEvidence> finalize(const Context& ctx, const worker& w, const std::string& task_id,
                                                  const tolvar::Session& s, std::string* notice = nullptr);

// Whether the session's delivery has begun: its result is pushed, and the
// delivery goes on from there whatever becomes of the marker.
bool delivering(const tolvar::Session& s);

// The completion path of the watch for a session whose agent created the
// marker: finalisation, the evidence stored, the completion, the pane
// closed, the session and lease record dropped. The session records each
// step's outcome (saved at once), and a later pass, also after a restart,
// goes on from the first step not done. A failure is recorded as the last
// error and logged ("complete T-1: ...", "upload completion T-1: ...",
// "close completed pane T-1: ..."), counts towards the "deliver" step's
// streak, and leaves the session for a later pass.
// Cost: what is left of finalisation, an upload, the completion, one agent
// host exchange, and a state save after each.
void deliver(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s);

// The token usage of the session's transcript for the completion request:
// {"consumed":0,"harness_id":...} when no transcript is found,
// {"consumed":0,"error":...,"harness_id":...} when it cannot be read, else
// the four counts with consumed = input + cache reads + cache writes. The
// transcript is the one occupancy measures (found through the worker's
// transcript memory).
// Cost: the resolution of the transcript and an incremental read.
json::Value usageReceipt(const Context& ctx, worker& w, const std::string& task_id, const tolvar::Session& s);

}  // namespace velmora::daemon
