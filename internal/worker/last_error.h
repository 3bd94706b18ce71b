// The worker's last error, which every heartbeat carries to the coordinator
// so that an operator sees what failed without reading the log, and the
// streaks of a step that fails pass after pass: the journal tells a streak
// when it starts, when its text changes and when it ends (RepeatLog), and a
// task's streak reaches the last error once it is long enough.
// Loop thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Sets lastError (redacted) and lastErrorAt (UTC now); nothing for an empty error.
void recordError(worker& w, const Error& err);

// A streak this long is reported.
inline constexpr int kRepeatedFailures = 3;

// One more failure of what key names, told by the journal's repeat rule:
// line when the streak starts, "task T-1: start failed on 12 passes: <err>"
// ("poll failed on 12 passes: <err>" for the worker's own) when its text
// changes, nothing while it repeats. With quiet_passes, single failures
// are not worth a line: the streak is told once that many more have failed.
void logFailure(worker& w, const RepeatLog::Key& key, std::string_view line, const std::string& err,
                LogPriority priority = LogPriority::kError, int quiet_passes = 0);
// Ends key's streak: "task T-1: start ok again after 12 failed passes" when
// one was told.
void logRecovery(worker& w, const RepeatLog::Key& key);

// Counts one more pass on which the task's step failed. The failure that
// makes kRepeatedFailures in a row is recorded as the last error, once per
// streak: "task T-1: release failed on 3 passes in a row: <err>". The
// journal tells the streak (logFailure) with line, the step's own text for
// its first failure; a step without one is told from that third failure, by
// that text. Every failure is the task's last error in the status file.
void stepFailed(worker& w, const std::string& task_id, std::string_view step, const Error& err,
                std::string_view line = {});
// Ends the step's streak (logRecovery), and the task's last error when this
// step made it.
void stepSucceeded(worker& w, const std::string& task_id, std::string_view step);
// Forgets the streaks of tasks that have neither a session nor a lease.
void forgetEndedSteps(worker& w);

}  // namespace velmora::daemon
