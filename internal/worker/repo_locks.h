// One lock per base checkout: git refuses two commands that take the same
// repository's locks at once (a fetch and a worktree add, two branch
// deletes), and steps of several tasks of one project run side by side.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::daemon {

class RepoLocks {
 public:
  // Held until the returned lock is released or destroyed.
  std::unique_lock<std::mutex> Lock(const std::string& repo) {
    std::shared_ptr<std::mutex> mu;
    {
      std::lock_guard guard(mu_);
      auto& slot = locks_[repo];
      if (!slot) slot = std::make_shared<std::mutex>();
      mu = slot;
    }
    // The map only grows by one entry per project, so the mutex outlives the lock.
    return std::unique_lock<std::mutex>(*mu);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace velmora::daemon
