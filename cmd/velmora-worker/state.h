// The worker state file: the event cursor, the running sessions, the cached
// tasks and the held leases, so that a restarted worker carries on with the
// same panes and leases. Replaced atomically on every save; a missing or bad
// file gives the empty state.
#pragma once

#include <string>

#include "cmd/velmora-worker/worker.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace velmora::daemon {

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
// Fails on any malformed member; no part of a bad file is used.
[[nodiscard]] Result<workerState> DecodeState(std::string_view text);

json::Object EncodeLeaseRecord(const lease& l);
[[nodiscard]] Result<lease> DecodeLeaseRecord(const json::Value& v);

// Fills cursor, sessions, tasks and leases of w from w.statePath; never fails
// and logs nothing: a missing, unreadable or undecodable file leaves w as is.
// Cost: one file read.
void load(worker& w);
// Writes the four fields to w.statePath: the directory is created 0700 when
// missing, a new file gets 0600, an existing one keeps its mode, and the
// file is replaced in one step so a crash leaves the old or the new file.
// When the state is what the last save wrote and the file on disk is still
// the one it left, nothing is written. Cost: one stat; when the state
// changed, one file write with two fsyncs.
[[nodiscard]] Status save(worker& w);

}  // namespace velmora::daemon
