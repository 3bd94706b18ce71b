// Where a session's transcript is: the one resolution that occupancy, the
// activity reader, the usage receipt and velmora-inspect all use, and the
// memory of where it was found, so that the worker does not search again on
// every pass (for Codex a search queries the state databases or reads the
// head of every rollout), nor read again, while a rollout is not found yet,
// the heads of the rollouts it has read. A TranscriptMemory belongs to one
// thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/harness/adapter.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora::harness {

// The session's SessionFile, else resolveSessionFile's answer; fails with
// "adapter: resolve session file: <cause>". Cost: see resolveSessionFile.
[[nodiscard]] Result<std::string> SessionTranscript(const Context& ctx, const CLIAdapter& a, const Session& s);

class TranscriptMemory {
 public:
  // A found transcript is searched for again after `research_every`: the
  // harness may have started a new one (a new conversation in one pane).
  explicit TranscriptMemory(Duration research_every = std::chrono::seconds(60)) : every_(research_every) {}

  // The transcript of the session known as `key` (the task ID): its
  // SessionFile; else where it was found for the same pane less than
  // research_every ago; else a new search, remembered (for Codex through the
  // rollout heads read by earlier searches). Fails as resolveSessionFile
  // does, unwrapped.
  [[nodiscard]] Result<std::string> Find(const Context& ctx, const CLIAdapter& a, const std::string& key,
                                         const Session& s);
  // Searches again for key next time.
  void Forget(const std::string& key) { found_.erase(key); }
  // Forgets every key that keep() refuses; returns the paths forgotten.
  template <typename Keep>
  std::vector<std::string> Prune(Keep keep) {
    std::vector<std::string> gone;
    for (auto it = found_.begin(); it != found_.end();) {
      if (keep(it->first)) {
        ++it;
        continue;
      }
      gone.push_back(it->second.path);
      it = found_.erase(it);
    }
    return gone;
  }
  size_t size() const { return found_.size(); }
  const RolloutHeads& rollouts() const { return rollouts_; }

 private:
  struct found {
    std::string paneID;  // the session it was found for
    std::string path;
    Deadline at;
  };
  Duration every_;
  std::map<std::string, found> found_;
  RolloutHeads rollouts_;
};

}  // namespace velmora::harness
