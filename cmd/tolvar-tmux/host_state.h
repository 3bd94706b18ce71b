// HostState: what a tmux agent host must not forget across its restarts,
// kept in a small JSON file beside its socket. The counters make every pane
// and agent ID it hands out new for good: a worker may still hold an ID from
// a run of the host long gone, and tmux itself numbers panes from %0 again
// whenever its server restarts. The pane records map the host's own IDs to
// tmux's, so that a restarted host can take back the panes it left running.
// Plain values and functions; the host serialises its own use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/error.h"

namespace velmora::tmuxhost {

struct PaneRecord {
  std::string id;    // the host's own pane ID, as the worker knows it
  std::string tmux;  // tmux's pane ID ("%3") on the server the host made it on
  std::string session;
  std::string worktree;
  std::string agent, kind, tolvar_id;  // agent empty: none was started
  bool released = false;
};

struct HostState {
  uint64_t panes_made = 0;   // the last pane number handed out
  uint64_t agents_made = 0;  // the last agent number handed out
  std::vector<PaneRecord> panes;
};

std::string EncodeHostState(const HostState& s);
// Strict by type; unknown keys ignored.
[[nodiscard]] Result<HostState> DecodeHostState(std::string_view text);

// The state at path; the empty state when there is no file. Fails with
// "<path>: <cause>" when the file cannot be read or decoded: a host that
// cannot tell which IDs it already gave out must not give out more.
[[nodiscard]] Result<HostState> LoadHostState(const std::string& path);
// Replaces the file atomically (0600): a host killed at any point leaves
// the old state or the new one.
[[nodiscard]] Status SaveHostState(const std::string& path, const HostState& s);

}  // namespace velmora::tmuxhost
