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
  // The first prompt of the agent while it is not known to have arrived:
  // recorded before it is sent, cleared once it was (or may have been). One
  // the agent host surely did not take (it refused, or could not be
  // reached) is sent by a later pass, so that the agent is not left waiting
  // at an empty prompt for ever.
  std::string StartPrompt;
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
  // How far the delivery of the task has got, saved after each step so that
  // a later pass (also after a restart) carries on from the step that failed
  // instead of running the gate, pushing and uploading again: the result
  // commit pushed to ResultBranch of ResultRemote and verified there, with
  // Evidence the encoded document that names it; the document stored at
  // EvidenceRef; the completion accepted.
  std::string ResultSHA;
  std::string ResultBranch;
  std::string ResultRemote;
  std::string Evidence;
  std::string EvidenceRef;
  bool Completed = false;
  // A message for the agent: why its work was not delivered or released and
  // what to do about it. Saved before it is sent, so that it reaches the
  // agent once, also across a restart. NoticeAbout is kNoticeDeliver or
  // kNoticeRelease; NoticeState one of the kNotice... states below.
  std::string Notice;
  std::string NoticeAbout;
  std::string NoticeState;

  // Every field takes part (times as instants): a record that compares
  // equal is written the same.
  friend bool operator==(const Session&, const Session&) = default;
};

inline constexpr const char* kNoticeDeliver = "deliver";
inline constexpr const char* kNoticeRelease = "release";
// To be sent.
inline constexpr const char* kNoticePending = "pending";
// Being sent. Found so by a later process, its fate is unknown, and it is
// not sent again.
inline constexpr const char* kNoticeSending = "sending";
// Sent, and kept while the fault it names still holds a release back, so
// that the agent is not told the same again on every pass.
inline constexpr const char* kNoticeTold = "told";

json::Object EncodeSession(const Session& s);
// Strict by type; unknown keys ignored, absent keys leave the zero value.
[[nodiscard]] Result<Session> DecodeSession(const json::Value& v);

}  // namespace velmora::tolvar
