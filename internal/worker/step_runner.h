// Steps that wait on a child or a peer for longer than a pass (an agent
// start, a quality gate, the git of a delivery or a release, a handoff
// request's prompt wait) run beside the loop, so that one slow task never
// stalls the heartbeat, the captures or the other tasks. A step receives
// copies of what it needs and hands back an outcome, which the loop thread
// applies to the worker's records in a later pass: the records are only
// ever changed on the loop thread.
//
// At most max_parallel steps run at once; the others wait their turn in
// task order. One task never has two steps queued or running. Stop (and
// the destructor) cancels the running steps' context, which kills their
// children, and waits for them; their outcomes are dropped, and the state
// file, the one record of what is done, lets the next start redo them.
//
// A step that must have something saved before it goes on (a request
// recorded as sent before it is sent) hands it to the loop thread with
// Checkpoint and waits until it is applied.
//
// Submit, Busy, TakeFinished and Stop are for the loop thread; Checkpoint is
// for the steps.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

struct worker;

class StepRunner {
 public:
  // Applied on the loop thread to the worker's records.
  using Outcome = std::function<void(worker&)>;
  // Runs beside the loop under ctx (ended when the runner stops).
  using Work = std::function<Outcome(const Context& ctx)>;

  StepRunner(const Context& parent, size_t max_parallel);
  ~StepRunner();
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;

  // Queues work for task_id; false (nothing queued) when the task already
  // has a step queued, running or finished but not taken in.
  bool Submit(const std::string& task_id, std::string what, Work work);
  // True while the task has a step queued, running or not yet taken in.
  bool Busy(const std::string& task_id) const;
  // What the task's step is ("deliver", "start", ...), or "".
  std::string StepOf(const std::string& task_id) const;
  // From a step: has the loop thread apply `apply` to the worker's records
  // and waits until it has, returning what it returned. Fails when the
  // runner stops first (ctx or the runner's own context ended): the step
  // must then send nothing more.
  Status Checkpoint(const Context& ctx, std::function<Status(worker&)> apply);
  // Applies every waiting checkpoint, then every finished step's outcome in
  // the order they finished, and frees their tasks. Returns how many
  // outcomes were applied.
  size_t TakeFinished(worker& w);
  // Readable while a finished step waits to be taken in: the loop waits on
  // it beside its ticker, to take an outcome in at once.
  int WakeFd() const { return wake_[0]; }
  // Cancels and joins every step; queued ones never start. Idempotent.
  void Stop();

  size_t max_parallel() const { return max_parallel_; }

 private:
  struct step {
    std::string what;
    Work work;
    bool running = false;
  };
  void StartReadyLocked();
  void WakeLocked();
  void RunOne(std::string task_id, Work work);

  const size_t max_parallel_;
  std::pair<Context, CancelFunc> ctx_;
  int wake_[2] = {-1, -1};

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, step> steps_;  // queued or running, by task ID
  std::vector<std::pair<std::string, Outcome>> finished_;
  struct checkpoint {
    std::function<Status(worker&)> apply;
    bool done = false;
    Status result = Ok();
  };
  std::vector<std::shared_ptr<checkpoint>> checkpoints_;
  std::condition_variable applied_;
  std::map<std::string, std::string> finished_what_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;  // threads past their step, to join
  size_t running_ = 0;
  bool stopped_ = false;
};

// VELMORA_PARALLEL_STEPS when set (a positive count), else the number of
// CPUs, at least 2.
size_t DefaultParallelSteps(const std::string& setting);

}  // namespace velmora::daemon
