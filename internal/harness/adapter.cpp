#include "internal/harness/adapter.h"

#include "internal/harness/transcript.h"
#include "internal/platform/text.h"

namespace velmora::harness {

Result<double> Occupancy(const Context& ctx, const CLIAdapter& a, const Session& s) {
  if (!a.Usage) return Fail("adapter: usage reader required");
  Result<std::string> path = SessionTranscript(ctx, a, s);
  if (!path) return Fail(path.error());
  Result<Usage> usage = a.Usage(*path);
  if (!usage) return Fail(Wrap("adapter: read usage from " + *path, usage.error()));
  return Fraction(*usage, a.Window);
}

Result<std::string> resolveSessionFile(const Context& ctx, const CLIAdapter& a, const Session& s) {
  // Only the path is needed: reading the rollout here as well would read
  // a file of gigabytes twice per measurement.
  if (a.Harness == "codex") return CodexActiveRollout(ctx, "", s.Worktree);
  if (a.Harness == "claude") return ClaudeSessionFile(s.Worktree);
  return Fail("adapter: harness " + Quote(a.Harness) +
              " has no session-file resolver; verify against a live session first (AUDIT.md Phase 1)");
}

}  // namespace velmora::harness
