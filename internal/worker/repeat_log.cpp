/*
 * Keeps a streak of failed passes for each key, so that a failure repeated pass after pass can be
 * told once. Failed lengthens a streak and Succeeded ends it. Of copies out one task's streaks,
 * and TakeBack applies the difference between two such copies.
 */
#include "internal/worker/repeat_log.h"

namespace velmora::daemon {

RepeatLog::Failure RepeatLog::Failed(const Key& key, std::string_view text, int quiet_passes) {
  const size_t hash = std::hash<std::string_view>{}(text);
  streak& s = streaks_[key];
  // Read before told is updated, so first and changed are never both true. With quiet_passes at 2,
  // the third failure is first; a later one with another text is changed.
  const bool changed = s.told && s.hash != hash;
  s.hash = hash;
  ++s.passes;
  const bool first = !s.told && s.passes > quiet_passes;
  s.told = s.told || first;
  return Failure{.passes = s.passes, .first = first, .changed = changed};
}

int RepeatLog::Succeeded(const Key& key) {
  auto it = streaks_.find(key);
  if (it == streaks_.end()) return 0;
  // Zero for a streak that was never told, so no recovery is announced for it.
  const int passes = it->second.told ? it->second.passes : 0;
  streaks_.erase(it);
  return passes;
}

void RepeatLog::Forget(const std::function<bool(const std::string& task_id)>& gone) {
  std::erase_if(streaks_, [&](const auto& entry) {
    const std::string& task = entry.first.first;
    // Keys without a task ID are kept whatever gone would say.
    return !task.empty() && gone(task);
  });
}

RepeatLog RepeatLog::Of(const std::string& task_id) const {
  RepeatLog out;
  for (const auto& [key, s] : streaks_) {
    if (key.first == task_id) out.streaks_.emplace(key, s);
  }
  return out;
}

void RepeatLog::TakeBack(const RepeatLog& before, const RepeatLog& after) {
  for (const auto& [key, s] : before.streaks_) {
    if (after.streaks_.count(key) == 0) streaks_.erase(key);
  }
  for (const auto& [key, s] : after.streaks_) {
    auto was = before.streaks_.find(key);
    // A streak equal in both copies is left alone, so a change made here meanwhile survives.
    if (was == before.streaks_.end() || !(was->second == s)) streaks_[key] = s;
  }
}

std::string failedPasses(int n) { return std::to_string(n) + (n == 1 ? " failed pass" : " failed passes"); }

}  // namespace velmora::daemon
