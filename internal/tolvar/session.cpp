/*
 * Converts a Session to the JSON object a worker keeps and back. EncodeSession writes three
 * identifying fields unconditionally and leaves out the others while they hold their zero value;
 * DecodeSession starts from a default Session, so a key that was left out comes back as that same
 * zero value. The two functions share nothing but the key strings, so a new field needs a line in
 * both under the same key, or it is lost when the worker restarts.
 */
#include "internal/tolvar/session.h"

namespace velmora::tolvar {

json::Object EncodeSession(const Session& s) {
  json::Object o;
  // These three keys are present even when empty: a default Session encodes as an object with just
  // them, each an empty string.
  o["pane_id"] = s.PaneID;
  o["worktree"] = s.Worktree;
  o["harness"] = s.Harness;
  json::PutIfNotEmpty(o, "agent_name", s.AgentName);
  json::PutIfNotEmpty(o, "tolvar_id", s.TolvarID);
  json::PutIfNotEmpty(o, "session_file", s.SessionFile);
  json::PutIfNotEmpty(o, "task_file_sha", s.TaskFileSHA);
  if (s.HandoffRequested) o["handoff_requested"] = true;
  json::PutIfNotEmpty(o, "handoff_reason", s.HandoffReason);
  json::PutIfNotEmpty(o, "conventions_hash", s.ConventionsHash);
  json::PutIfNotEmpty(o, "release_ref", s.ReleaseRef);
  json::PutIfNotEmpty(o, "release_anchor", s.ReleaseAnchor);
  json::PutIfNotEmpty(o, "start_prompt", s.StartPrompt);
  // Written only when set, so that a state without them reads as before.
  if (!s.HandoffRequestedAt.IsZero()) o["handoff_requested_at"] = s.HandoffRequestedAt.RFC3339();
  // Any count but zero is written, so 2 gives "failed_releases": 2, while 0 leaves no key and is
  // restored by the field's default.
  if (s.RejectedReports != 0) o["rejected_reports"] = s.RejectedReports;
  if (s.FailedReleases != 0) o["failed_releases"] = s.FailedReleases;
  json::PutIfNotEmpty(o, "result_sha", s.ResultSHA);
  json::PutIfNotEmpty(o, "result_branch", s.ResultBranch);
  json::PutIfNotEmpty(o, "result_remote", s.ResultRemote);
  json::PutIfNotEmpty(o, "evidence", s.Evidence);
  json::PutIfNotEmpty(o, "evidence_ref", s.EvidenceRef);
  if (s.Completed) o["completed"] = true;
  json::PutIfNotEmpty(o, "notice", s.Notice);
  json::PutIfNotEmpty(o, "notice_about", s.NoticeAbout);
  json::PutIfNotEmpty(o, "notice_state", s.NoticeState);
  return o;
}

Result<Session> DecodeSession(const json::Value& v) {
  Session s;
  json::Reader r(v);
  r.String("pane_id", s.PaneID)
      .String("worktree", s.Worktree)
      .String("harness", s.Harness)
      .String("agent_name", s.AgentName)
      .String("tolvar_id", s.TolvarID)
      .String("session_file", s.SessionFile)
      .String("task_file_sha", s.TaskFileSHA)
      .Bool("handoff_requested", s.HandoffRequested)
      .String("handoff_reason", s.HandoffReason)
      .String("conventions_hash", s.ConventionsHash)
      .String("release_ref", s.ReleaseRef)
      .String("release_anchor", s.ReleaseAnchor)
      .String("start_prompt", s.StartPrompt)
      .Time("handoff_requested_at", s.HandoffRequestedAt)
      .Int64("rejected_reports", s.RejectedReports)
      .Int64("failed_releases", s.FailedReleases)
      .String("result_sha", s.ResultSHA)
      .String("result_branch", s.ResultBranch)
      .String("result_remote", s.ResultRemote)
      .String("evidence", s.Evidence)
      .String("evidence_ref", s.EvidenceRef)
      .Bool("completed", s.Completed)
      .String("notice", s.Notice)
      .String("notice_about", s.NoticeAbout)
      .String("notice_state", s.NoticeState);
  // The chained reads are not checked one by one, so a member of the wrong type surfaces here.
  // Until this passes, s may be only partly filled and must not be returned.
  VELMORA_TRY(r.Done());
  return s;
}

}  // namespace velmora::tolvar
