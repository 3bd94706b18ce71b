#include "internal/worker/task_step.h"

#include <map>
#include <memory>
#include <optional>

#include "internal/worker/panes.h"
#include "internal/worker/state.h"
#include "internal/worker/step_runner.h"

namespace velmora::daemon {

namespace {

// What the step may read of the worker: everything but the other tasks'
// cached records and the caches that serve the loop's own reads (a step
// that needs a transcript finds it again).
std::shared_ptr<worker> ownWorker(const worker& w, const std::string& task_id, bool beside) {
  auto own = std::make_shared<worker>();
  own->settings = w.settings;
  own->services = w.services;
  own->services.steps = nullptr;
  if (beside) {
    // The loop's HTTP client serves one thread at a time.
    own->services.api.HTTP = w.services.stepHTTP ? w.services.stepHTTP() : nullptr;
  }
  own->state.cursor = w.state.cursor;
  if (auto t = w.state.tasks.find(task_id); t != w.state.tasks.end()) own->state.tasks[task_id] = t->second;
  own->state.sessions = w.state.sessions;  // few, and a start compares agent names
  own->state.leases = w.state.leases;
  // The usage cache is the loop's; a step beside it reads on its own.
  if (!beside) own->cache.usage = w.cache.usage;
  for (const auto& [key, streak] : w.cache.stepFailures) {
    if (key.first == task_id) own->cache.stepFailures[key] = streak;
  }
  own->cache.journal = w.cache.journal.Of(task_id);
  if (auto bad = w.cache.badReports.find(task_id); bad != w.cache.badReports.end()) {
    own->cache.badReports[task_id] = bad->second;
  }
  // The pass's answer stands for the step as it does for the loop.
  own->cache.panePass = w.cache.panePass;
  if (auto pane = w.cache.paneAnswers.find(task_id); pane != w.cache.paneAnswers.end()) {
    own->cache.paneAnswers[task_id] = pane->second;
  }
  if (auto read = w.cache.paneReadings.find(task_id); read != w.cache.paneReadings.end()) {
    own->cache.paneReadings[task_id] = read->second;
  }
  if (auto e = w.cache.taskErrors.find(task_id); e != w.cache.taskErrors.end()) own->cache.taskErrors[task_id] = e->second;
  return own;
}

// What the task's own worker started from, to take back only what its step changed.
struct ownRecord {
  std::shared_ptr<worker> own;
  std::string task_id;
  bool had_session = false;
  std::map<std::pair<std::string, std::string>, int> streaks;  // the task's, at the start
  RepeatLog journal;                                           // the same, as the journal told them
  std::optional<workerCache::taskError> error;                 // the task's last error, at the start
};

ownRecord ownRecordOf(const worker& w, const std::string& task_id, bool beside) {
  ownRecord r{ownWorker(w, task_id, beside), task_id, w.state.sessions.count(task_id) != 0, {}};
  r.streaks = r.own->cache.stepFailures;
  r.journal = r.own->cache.journal;
  if (auto e = r.own->cache.taskErrors.find(task_id); e != r.own->cache.taskErrors.end()) r.error = e->second;
  return r;
}

// Takes the task's records back from its own worker. A session the loop
// ended meanwhile (the coordinator completed, released or failed the task)
// stays ended.
void takeBack(worker& w, const ownRecord& r) {
  const worker& own = *r.own;
  const std::string& task_id = r.task_id;
  const bool had_session = r.had_session;
  auto mine = own.state.sessions.find(task_id);
  if (mine == own.state.sessions.end()) {
    w.state.sessions.erase(task_id);
  } else if (!had_session || w.state.sessions.count(task_id) != 0) {
    w.state.sessions[task_id] = mine->second;
  }
  // Leases are renewed on the loop meanwhile: only an end is taken back.
  if (own.state.leases.count(task_id) == 0) w.state.leases.erase(task_id);

  // Streaks the step did not touch may have moved on the loop meanwhile.
  for (const auto& [key, streak] : r.streaks) {
    if (own.cache.stepFailures.count(key) == 0) w.cache.stepFailures.erase(key);
  }
  for (const auto& [key, streak] : own.cache.stepFailures) {
    auto before = r.streaks.find(key);
    if (before == r.streaks.end() || before->second != streak) w.cache.stepFailures[key] = streak;
  }
  w.cache.journal.TakeBack(r.journal, own.cache.journal);
  // The task's last error, when the step set or cleared it.
  std::optional<workerCache::taskError> error;
  if (auto e = own.cache.taskErrors.find(task_id); e != own.cache.taskErrors.end()) error = e->second;
  if (error != r.error) {
    if (error) {
      w.cache.taskErrors[task_id] = *error;
    } else {
      w.cache.taskErrors.erase(task_id);
    }
  }
  // A release the coordinator took (drain.h).
  if (auto given = own.cache.drain.released.find(task_id); given != own.cache.drain.released.end()) {
    w.cache.drain.released[task_id] = given->second;
  }
  wakePane(w, task_id);  // what the step did shows in the pane
  w.cache.badReports.erase(task_id);
  if (auto bad = own.cache.badReports.find(task_id); bad != own.cache.badReports.end()) {
    w.cache.badReports[task_id] = bad->second;
  }
  if (!own.cache.lastErrorAt.IsZero() && (w.cache.lastErrorAt.IsZero() || w.cache.lastErrorAt < own.cache.lastErrorAt)) {
    w.cache.lastError = own.cache.lastError;
    w.cache.lastErrorAt = own.cache.lastErrorAt;
  }
}

}  // namespace

bool stepBusy(const worker& w, const std::string& task_id) {
  return w.services.steps != nullptr && w.services.steps->Busy(task_id);
}

bool runTaskStep(const Context& ctx, worker& w, const std::string& task_id, const std::string& what, TaskStep step) {
  if (stepBusy(w, task_id)) return false;
  StepRunner* runner = w.services.steps;
  auto r = std::make_shared<ownRecord>(ownRecordOf(w, task_id, runner != nullptr));
  if (runner == nullptr) {
    r->own->services.save = [&w, r = r.get()]() {
      takeBack(w, *r);
      return save(w);
    };
    step(ctx, *r->own);
    r->own->services.save = nullptr;
    takeBack(w, *r);
    return true;
  }
  return runner->Submit(task_id, what, [r, runner, step](const Context& step_ctx) {
    r->own->services.save = [r = r.get(), runner, &step_ctx]() {
      return runner->Checkpoint(step_ctx, [r](worker& w) {
        takeBack(w, *r);
        return save(w);
      });
    };
    step(step_ctx, *r->own);
    r->own->services.save = nullptr;
    return StepRunner::Outcome([r](worker& w) {
      takeBack(w, *r);
      (void)save(w);
    });
  });
}

size_t takeInSteps(worker& w) { return w.services.steps == nullptr ? 0 : w.services.steps->TakeFinished(w); }

}  // namespace velmora::daemon
