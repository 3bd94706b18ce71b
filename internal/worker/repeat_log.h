// The journal's rule for failures that repeat: a step that fails on every
// pass is told once when it starts failing, again only when what it fails
// with changes, and once when it works again, with how many passes failed,
// instead of one line every 5 seconds. RepeatLog keeps the streaks; the
// callers choose the words. Keeps a count and a hash per streak, never the
// text, so that a huge error costs nothing to remember. Loop thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::daemon {

class RepeatLog {
 public:
  // A streak: the task it belongs to ("" for the worker's own steps) and
  // what failed ("start", "heartbeat").
  using Key = std::pair<std::string, std::string>;

  // What one more failure means for the journal.
  struct Failure {
    int passes = 0;        // of the streak, this one included
    bool first = false;    // the streak starts here: tell it
    bool changed = false;  // it goes on with another text: tell it with the count
  };
  // Counts one more failure of key whose text is text. A streak is told
  // from its first failure, or for a step whose single failures are not
  // worth a line, only once quiet_passes more have failed.
  Failure Failed(const Key& key, std::string_view text, int quiet_passes = 0);

  // Ends key's streak. Returns how many passes had failed in a row when the
  // streak was told, else 0 (nothing to tell).
  int Succeeded(const Key& key);

  // Forgets the streaks of tasks for which gone(task ID) is true; the
  // worker's own ("" task) are kept.
  void Forget(const std::function<bool(const std::string& task_id)>& gone);

  // The task's streaks alone, for a step that runs on a worker of its own.
  RepeatLog Of(const std::string& task_id) const;
  // Takes back what a task's step did to its streaks: before is what it
  // was given (Of), after what it left. Streaks it did not touch stay as
  // they are here, where the loop may have moved them on meanwhile.
  void TakeBack(const RepeatLog& before, const RepeatLog& after);

  size_t size() const { return streaks_.size(); }

 private:
  struct streak {
    int passes = 0;
    size_t hash = 0;
    bool told = false;
    bool operator==(const streak&) const = default;
  };
  std::map<Key, streak> streaks_;
};

// "1 failed pass", "12 failed passes".
std::string failedPasses(int n);

}  // namespace velmora::daemon
