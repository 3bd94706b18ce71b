// The status file: what only the running worker knows (the step each task
// is in, its last error, the rotations it has seen, the heartbeat's health)
// left beside the state file (statePath + ".status") for velmora-inspect,
// which reads it without asking the worker anything. Small and bounded:
// error texts are redacted and cut, and at most kMaxStatusTasks tasks are
// written. Loop thread.
//
// The file: {"version":1,"worker_id":…,"pid":…,"written_at":…,
// "heartbeat":{"sent_at":…,"ok":…,"failures_in_a_row":…,"since":…,"error":…},
// "agent_host":{"status":…,"since":…},"cursor":…,
// "tasks":{"T-1":{"step":…,"rotations":…,"last_error":…,"last_error_step":…,
// "last_error_at":…}},"tasks_left_out":…}. Times are RFC 3339 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/federation/records.h"
#include "internal/platform/error.h"
#include "internal/platform/timefmt.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

inline constexpr const char* kStatusSuffix = ".status";
inline constexpr int kStatusVersion = 1;
// An error text kept for the status file is cut to this many bytes.
inline constexpr size_t kMaxStatusErrorBytes = 300;
// Tasks written at most; the others are counted in "tasks_left_out".
inline constexpr size_t kMaxStatusTasks = 500;
// An unchanged status is written again this often, so that its written_at
// tells a reader the worker is still coming round.
inline constexpr Duration kStatusRefresh = std::chrono::seconds(30);
// What a reader may take in: far above what kMaxStatusTasks tasks make.
inline constexpr uint64_t kMaxStatusFileBytes = uint64_t(4) << 20;

// The error's text redacted and cut at a character to kMaxStatusErrorBytes
// ("..." ends a text that was cut).
std::string statusErrorText(const Error& err);

// Keeps what the heartbeat sent and how it went: its time, success, the
// failures in a row and since when, and the agent host's reachability as
// the heartbeat told it, with the time it last changed.
void noteHeartbeat(worker& w, const federation::WorkerHealth& sent, const Status& outcome);

// Keeps the task's step failure as its last error (cleared by a success of
// the same step, see clearTaskError).
void noteTaskError(worker& w, const std::string& task_id, std::string_view step, const Error& err);
void clearTaskError(worker& w, const std::string& task_id, std::string_view step);

// The step the task is in: the slow step running or queued for it beside
// the loop ("start", "deliver", "release", "notice", "handoff request"),
// else "waiting to start" for a lease without a session, else "watching".
std::string statusStepOf(const worker& w, const std::string& task_id);

// The status file's text for `now` (written_at and the heartbeat's sent_at
// included only when with_times).
std::string encodeStatus(const worker& w, Time now, bool with_times);

// Writes statePath + ".status" (atomically, a new file 0600) when its
// content changed since the last write, or kStatusRefresh after it;
// counts the rotations seen and forgets the records of ended tasks. A
// failed write is logged once per distinct error and never fails the pass.
// Cost: encoding the few tasks with a session or lease; a file write with
// two fsyncs when something changed, and every 30 s.
void writeStatusFile(worker& w);

// The status file as a reader takes it. Unknown keys are ignored; a member
// of the wrong type fails the whole file.
struct StatusRecord {
  std::string WorkerID;
  int64_t Pid = 0;
  Time WrittenAt;
  struct Heartbeat {
    Time SentAt;
    bool Ok = false;
    int64_t FailuresInARow = 0;
    Time Since;
    std::string Error;
  } Heartbeat;
  struct AgentHost {
    std::string Status;
    Time Since;
  } AgentHost;
  uint64_t Cursor = 0;
  struct Task {
    std::string Step;
    int64_t Rotations = 0;
    std::string LastError, LastErrorStep;
    Time LastErrorAt;
  };
  std::map<std::string, Task> Tasks;
  uint64_t TasksLeftOut = 0;
};
[[nodiscard]] Result<StatusRecord> DecodeStatus(std::string_view text);

}  // namespace velmora::daemon
