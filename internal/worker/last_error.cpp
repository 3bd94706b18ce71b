#include "internal/worker/last_error.h"

#include "internal/worker/metrics.h"
#include "internal/platform/log.h"
#include "internal/worker/status_file.h"

namespace velmora::daemon {

void recordError(worker& w, const Error& err) {
  if (err.Empty()) return;
  w.cache.lastError = Redact(err.Text());
  w.cache.lastErrorAt = Time::NowUTC();
}

void stepFailed(worker& w, const std::string& task_id, std::string_view step, const Error& err) {
  noteTaskError(w, task_id, step, err);
  noteStepFailed(w, step);
  int& streak = w.cache.stepFailures[{task_id, std::string(step)}];
  if (++streak != kRepeatedFailures) return;
  const Error repeated =
      Wrap("task " + task_id + ": " + std::string(step) + " failed on " + std::to_string(streak) + " passes in a row",
           err);
  recordError(w, repeated);
  Log(Loggable(repeated.Text()));
}

void stepSucceeded(worker& w, const std::string& task_id, std::string_view step) {
  clearTaskError(w, task_id, step);
  w.cache.stepFailures.erase({task_id, std::string(step)});
}

void forgetEndedSteps(worker& w) {
  std::erase_if(w.cache.stepFailures, [&](const auto& entry) {
    const std::string& id = entry.first.first;
    return w.state.sessions.count(id) == 0 && w.state.leases.count(id) == 0;
  });
}

}  // namespace velmora::daemon
