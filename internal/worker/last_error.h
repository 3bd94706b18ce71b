// The worker's last error, which every heartbeat carries to the coordinator
// so that an operator sees what failed without reading the log, and the
// streaks of a task's step that fails pass after pass: a failure that
// repeats must be seen, even when each one alone is only logged.
// Loop thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Sets lastError (redacted) and lastErrorAt (UTC now); nothing for an empty error.
void recordError(worker& w, const Error& err);

// A streak this long is reported.
inline constexpr int kRepeatedFailures = 3;

// Counts one more pass on which the task's step failed. The failure that
// makes kRepeatedFailures in a row is recorded as the last error and logged,
// once per streak: "task T-1: release failed on 3 passes in a row: <err>".
// Every failure is the task's last error in the status file.
void stepFailed(worker& w, const std::string& task_id, std::string_view step, const Error& err);
// Ends the step's streak, and the task's last error when this step made it.
void stepSucceeded(worker& w, const std::string& task_id, std::string_view step);
// Forgets the streaks of tasks that have neither a session nor a lease.
void forgetEndedSteps(worker& w);

}  // namespace velmora::daemon
