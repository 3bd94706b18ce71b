// The worker state file: the event cursor, the running sessions, the cached
// tasks and the held leases, so that a restarted worker carries on with the
// same panes and leases. Replaced atomically on every save that has changes
// to write; a missing or bad file gives the empty state.
//
// The file names its format ("version"): one without it is the format
// before versions, read as version 1. A newer version is written by a newer
// worker: this one cannot know what it would lose by reading it, so it
// refuses the file and leaves it exactly as it is.
#pragma once

#include <string>

#include "internal/worker/worker.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace velmora::daemon {

// The format this worker writes and the newest it reads.
constexpr uint64_t kStateVersion = 1;

// In the cause chain of DecodeState's and load's error for a file of a
// newer format than kStateVersion.
extern const Error ErrNewerState;

struct workerState {
  uint64_t Cursor = 0;
  std::map<std::string, tolvar::Session> Sessions;
  std::map<std::string, domain::Task> Tasks;
  std::map<std::string, lease> Leases;
};

std::string EncodeState(const workerState& s);
std::string EncodeState(uint64_t cursor, const std::map<std::string, tolvar::Session>& sessions,
                        const std::map<std::string, domain::Task>& tasks,
                        const std::map<std::string, lease>& leases);
// Fails on any malformed member; no part of a bad file is used. A file
// whose "version" is newer than kStateVersion fails with ErrNewerState
// before any other member is looked at.
[[nodiscard]] Result<workerState> DecodeState(std::string_view text);

json::Object EncodeLeaseRecord(const lease& l);
[[nodiscard]] Result<lease> DecodeLeaseRecord(const json::Value& v);

// Fills cursor, sessions, tasks and leases of w from w.settings.statePath.
// A missing file leaves w as is, silently. A file that cannot be read or
// decoded leaves w as is too, with one log line naming the file and the
// reason, and is renamed to "<path>.bad-<UTC time>" so that the next save
// does not destroy it. Temporary files that a save killed mid-write left
// beside the file are removed first (one worker per state file).
// Fails only on a file of a newer format (ErrNewerState, the error naming
// the file and its version), which is neither renamed nor changed: the
// worker must not start over it. Cost: one file read and one directory
// listing.
[[nodiscard]] Status load(worker& w);
// Writes the four fields to w.settings.statePath: the directory is created 0700 when
// missing, a new file gets 0600, an existing one keeps its mode, and the
// file is replaced in one step so a crash leaves the old or the new file.
// When nothing changed since the last save and the file on disk is still
// the one it left, nothing is encoded or written: the tasks are known
// unchanged by their change count, the rest by its encoding. Cost: one stat
// and encoding the sessions and leases; when the state changed, encoding all
// of it and one file write with two fsyncs.
[[nodiscard]] Status save(worker& w);

}  // namespace velmora::daemon
