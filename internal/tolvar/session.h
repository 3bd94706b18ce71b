// Session: one agent pane working one task, as the worker records it and as
// the agent host describes a started agent. Persisted in the worker state
// file, so it survives a restart of the worker.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/timefmt.h"

namespace velmora::tolvar {

struct Session {
  std::string PaneID;
  std::string Worktree;
  std::string Harness;
  std::string AgentName;
  std::string TolvarID;
  std::string SessionFile;
  std::string TaskFileSHA;
  bool HandoffRequested = false;
  std::string HandoffReason;
  std::string ConventionsHash;
  // A handoff document stored for this session whose release has not yet
  // reached the coordinator, and the commit it is anchored at. Recorded the
  // moment the document is stored, so that a worker that dies before the
  // coordinator hears of it publishes that release on its next pass instead
  // of asking an agent that may already be gone for another report.
  std::string ReleaseRef;
  std::string ReleaseAnchor;
  // When the handoff report was last asked for (UTC; zero in state files
  // written before it was kept): a report that does not come within the
  // worker's handoff wait is given up on.
  Time HandoffRequestedAt;
  // Reports of this agent set aside as unusable; the next agent is handed
  // the work without one once there were too many.
  int64_t RejectedReports = 0;
  // Releases that failed after this agent's report was consumed; past a
  // few the agent is not asked again.
  int64_t FailedReleases = 0;
};

json::Object EncodeSession(const Session& s);
// Strict by type; unknown keys ignored, absent keys leave the zero value.
[[nodiscard]] Result<Session> DecodeSession(const json::Value& v);

}  // namespace velmora::tolvar
