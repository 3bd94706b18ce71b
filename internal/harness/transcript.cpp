/*
 * Answers with the path a session already carries, and otherwise searches, either afresh on each
 * call or through a per-key memory whose hits must match the pane and be younger than every_.
 */
#include "internal/harness/transcript.h"

namespace velmora::harness {

Result<std::string> SessionTranscript(const Context& ctx, const CLIAdapter& a, const Session& s) {
  if (!s.SessionFile.empty()) return s.SessionFile;
  auto resolved = resolveSessionFile(ctx, a, s);
  if (!resolved) return Fail(Wrap("adapter: resolve session file", resolved.error()));
  return resolved;
}

Result<std::string> TranscriptMemory::Find(const Context& ctx, const CLIAdapter& a, const std::string& key,
                                           const Session& s) {
  if (!s.SessionFile.empty()) return s.SessionFile;
  auto it = found_.find(key);
  if (it != found_.end() && it->second.paneID == s.PaneID && Clock::now() - it->second.at < every_) {
    return it->second.path;
  }
  auto path = a.Harness == "codex" ? CodexActiveRollout(ctx, "", s.Worktree, DefaultRunner(), &rollouts_)
                                   : resolveSessionFile(ctx, a, s);
  if (!path) return Fail(path.error());
  // A failed search returns before this, so it is not remembered and the next call searches again.
  found_[key] = {s.PaneID, *path, Clock::now()};
  return path;
}

}  // namespace velmora::harness
