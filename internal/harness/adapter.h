// CLIAdapter: what the worker knows of one harness ("claude", "codex",
// "opencode"). A plain value that its user builds for each use, filling only
// the fields the operation needs; it owns nothing. Its operations are free
// functions taking the adapter and a Session: Occupancy and
// resolveSessionFile here, the pane, prompt, handoff and release operations
// in their own files.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/harness/occupancy.h"
#include "internal/tolvar/session.h"

namespace velmora::continuity {
class CAS;
}  // namespace velmora::continuity

namespace velmora::tolvar {
class Client;
}  // namespace velmora::tolvar

namespace velmora::harness {

// The session record belongs to the agent host side, which creates it when
// an agent starts; the adapter reads it.
using tolvar::Session;

struct CLIAdapter {
  // The agent host client, shared and not owned; used by the pane and agent
  // operations.
  tolvar::Client* Client = nullptr;
  // "claude", "codex" or "opencode"; compared exactly.
  std::string Harness;
  // Context window in tokens; 0 or less: no size given (occupancy 0).
  int64_t Window = 0;
  // The harness's usage reader; may be empty.
  UsageReader Usage;
  // Where Release stores the handoff document; may be null.
  continuity::CAS* CAS = nullptr;
  // Git remote to which Release pushes a scratch branch; may be empty.
  std::string Remote;
};

// The fraction (0 to 1) of the agent's context window that the prompt of its
// last model call occupied. The transcript is the session's SessionFile, or
// resolveSessionFile's answer when that is empty. Fails with "adapter: usage
// reader required", "adapter: resolve session file: <cause>" or "adapter:
// read usage from <path>: <cause>"; the fraction is then 0.
// Cost: reads the transcript; for Codex without a SessionFile also lists and
// queries the state databases (sqlite3, bounded) and may read the first
// line of rollouts.
[[nodiscard]] Result<double> Occupancy(const Context& ctx, const CLIAdapter& a, const Session& s);

// Where the session's transcript is. "codex": the newest rollout whose
// working directory is the session's worktree (CodexActiveRollout); its
// usage is not read. "claude": ClaudeSessionFile of the session's worktree. Any other harness fails with
// "adapter: harness \"x\" has no session-file resolver; verify against a
// live session first (AUDIT.md Phase 1)".
[[nodiscard]] Result<std::string> resolveSessionFile(const Context& ctx, const CLIAdapter& a,
                                                     const Session& s);

}  // namespace velmora::harness
