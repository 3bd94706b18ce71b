/*
 * Turns step and pass failures into a last error for the heartbeat, log lines thinned by the
 * journal, and a count of consecutive failures per task and step. A step's outcome enters through
 * stepFailed or stepSucceeded, which move the count and the journal together under the same key of
 * task ID and step name.
 */
#include "internal/worker/last_error.h"

#include "internal/worker/metrics.h"
#include "internal/worker/status_file.h"

namespace velmora::daemon {

namespace {

std::string subject(const RepeatLog::Key& key) {
  // An empty first part marks a streak of the worker's own: {"", "poll"} gives "poll", {"T-1",
  // "start"} gives "task T-1: start".
  return key.first.empty() ? key.second : "task " + key.first + ": " + key.second;
}

}  // namespace

void recordError(worker& w, const Error& err) {
  if (err.Empty()) return;
  w.cache.lastError = Redact(err.Text());
  w.cache.lastErrorAt = Time::NowUTC();
}

void logFailure(worker& w, const RepeatLog::Key& key, std::string_view line, const std::string& err,
                LogPriority priority, int quiet_passes) {
  const RepeatLog::Failure f = w.cache.journal.Failed(key, err, quiet_passes);
  if (f.first) {
    Log(priority, line);
  } else if (f.changed) {
    Log(priority, subject(key) + " failed on " + std::to_string(f.passes) + " passes: " + err);
  }
}

void logRecovery(worker& w, const RepeatLog::Key& key) {
  if (int passes = w.cache.journal.Succeeded(key); passes > 0) {
    Log(subject(key) + " ok again after " + failedPasses(passes));
  }
}

void stepFailed(worker& w, const std::string& task_id, std::string_view step, const Error& err,
                std::string_view line) {
  noteTaskError(w, task_id, step, err);
  noteStepFailed(w, step);
  // A missing entry starts at 0, so the first failure makes the streak 1.
  int& streak = w.cache.stepFailures[{task_id, std::string(step)}];
  ++streak;
  const Error repeated = Wrap("task " + task_id + ": " + std::string(step) + " failed on " +
                                  std::to_string(kRepeatedFailures) + " passes in a row",
                              err);
  if (line.empty()) {
    // Two quiet passes (3 - 1) hold the line back until the third failure, when the fixed count in
    // its text is true.
    logFailure(w, {task_id, std::string(step)}, Loggable(repeated.Text()), err.Text(), LogPriority::kError,
               kRepeatedFailures - 1);
  } else {
    logFailure(w, {task_id, std::string(step)}, line, err.Text());
  }
  // Equality, not >=: a fourth failure must not overwrite an error recorded since.
  if (streak == kRepeatedFailures) recordError(w, repeated);
}

void stepSucceeded(worker& w, const std::string& task_id, std::string_view step) {
  clearTaskError(w, task_id, step);
  w.cache.stepFailures.erase({task_id, std::string(step)});
  logRecovery(w, {task_id, std::string(step)});
}

void forgetEndedSteps(worker& w) {
  // A session or a lease alone is enough to keep a task's streaks.
  auto ended = [&](const std::string& id) { return w.state.sessions.count(id) == 0 && w.state.leases.count(id) == 0; };
  std::erase_if(w.cache.stepFailures, [&](const auto& entry) { return ended(entry.first.first); });
  w.cache.journal.Forget(ended);
}

}  // namespace velmora::daemon
