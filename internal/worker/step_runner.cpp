#include "internal/worker/step_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::daemon {

StepRunner::StepRunner(const Context& parent, size_t max_parallel)
    : max_parallel_(std::max<size_t>(1, max_parallel)), ctx_(WithCancel(parent)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

StepRunner::~StepRunner() {
  Stop();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

bool StepRunner::Submit(const std::string& task_id, std::string what, Work work) {
  std::lock_guard lock(mu_);
  if (stopped_ || steps_.count(task_id) != 0 || finished_what_.count(task_id) != 0) return false;
  steps_[task_id] = step{std::move(what), std::move(work), false};
  StartReadyLocked();
  return true;
}

bool StepRunner::Busy(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  return steps_.count(task_id) != 0 || finished_what_.count(task_id) != 0;
}

std::string StepRunner::StepOf(const std::string& task_id) const {
  std::lock_guard lock(mu_);
  if (auto it = steps_.find(task_id); it != steps_.end()) return it->second.what;
  if (auto it = finished_what_.find(task_id); it != finished_what_.end()) return it->second;
  return "";
}

void StepRunner::StartReadyLocked() {
  // Stopping (the stop signal ended the parent context): nothing new starts.
  if (ctx_.first.Done()) return;
  // Map order is task order: the queue is served by task ID.
  for (auto& [id, s] : steps_) {
    if (running_ >= max_parallel_) return;
    if (s.running) continue;
    s.running = true;
    ++running_;
    std::thread t(&StepRunner::RunOne, this, id, std::move(s.work));
    const std::thread::id tid = t.get_id();
    threads_.emplace(tid, std::move(t));
  }
}

void StepRunner::RunOne(std::string task_id, Work work) {
  Outcome outcome = work(ctx_.first);
  std::lock_guard lock(mu_);
  auto it = steps_.find(task_id);
  const std::string what = it == steps_.end() ? std::string() : it->second.what;
  if (it != steps_.end()) steps_.erase(it);
  --running_;
  if (!stopped_ && outcome) {
    finished_.emplace_back(task_id, std::move(outcome));
    finished_what_[task_id] = what;
    WakeLocked();
  }
  exited_.push_back(std::this_thread::get_id());
  if (!stopped_) StartReadyLocked();
  idle_.notify_all();
}

void StepRunner::WakeLocked() {
  if (wake_[1] >= 0) {
    const char one = 1;
    (void)!::write(wake_[1], &one, 1);
  }
}

Status StepRunner::Checkpoint(const Context& ctx, std::function<Status(worker&)> apply) {
  auto c = std::make_shared<checkpoint>();
  c->apply = std::move(apply);
  std::unique_lock lock(mu_);
  if (stopped_ || ctx_.first.Done() || ctx.Done()) return Fail(Error("step stopped before its record was saved"));
  checkpoints_.push_back(c);
  WakeLocked();
  applied_.wait(lock, [&] { return c->done || stopped_ || ctx_.first.Done() || ctx.Done(); });
  if (!c->done) {
    std::erase(checkpoints_, c);
    return Fail(Error("step stopped before its record was saved"));
  }
  return c->result;
}

size_t StepRunner::TakeFinished(worker& w) {
  std::vector<std::pair<std::string, Outcome>> done;
  std::vector<std::thread> joinable;
  std::vector<std::shared_ptr<checkpoint>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.swap(checkpoints_);
  }
  // Checkpoints first: a step that finished after one was applied in order.
  for (auto& c : waiting) {
    Status r = c->apply(w);
    std::lock_guard lock(mu_);
    c->result = std::move(r);
    c->done = true;
  }
  if (!waiting.empty()) applied_.notify_all();
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
    for (const auto& [id, outcome] : done) finished_what_.erase(id);
    char buf[64];
    while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
    }
    // Threads whose step has ended are joined here rather than detached,
    // so that Stop never races a thread still leaving RunOne.
    for (const std::thread::id& tid : exited_) {
      auto t = threads_.find(tid);
      if (t == threads_.end()) continue;
      joinable.push_back(std::move(t->second));
      threads_.erase(t);
    }
    exited_.clear();
  }
  for (std::thread& t : joinable) t.join();
  for (auto& [id, outcome] : done) outcome(w);
  return done.size();
}

void StepRunner::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    if (!stopped_) {
      stopped_ = true;
      // Queued steps never start; running ones see their context end.
      std::erase_if(steps_, [](const auto& entry) { return !entry.second.running; });
    }
    ctx_.second();
    applied_.notify_all();
    idle_.wait(lock, [&] { return running_ == 0; });
    for (auto& [tid, t] : threads_) threads.push_back(std::move(t));
    threads_.clear();
    exited_.clear();
    finished_.clear();
    finished_what_.clear();
    checkpoints_.clear();
  }
  for (std::thread& t : threads) t.join();
}

size_t DefaultParallelSteps(const std::string& setting) {
  if (!setting.empty()) {
    char* end = nullptr;
    const long n = std::strtol(setting.c_str(), &end, 10);
    if (end != setting.c_str() && *end == '\0' && n > 0) return size_t(n);
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return std::max<size_t>(2, cpus > 0 ? size_t(cpus) : 2);
}

}  // namespace velmora::daemon
