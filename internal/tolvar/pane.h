// Looking at a pane: who is in it (pane.get) and what it shows (pane.read).
// The worker looks before it types, prompts, reads or closes, and publishes
// what it saw.
// Free functions over a shared Client; each is one exchange, nothing is kept,
// and they are as thread-safe as the Client.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tolvar/session.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// The pane.read source of the pane's recent text.
inline constexpr std::string_view kReadRecent = "recent";

// The members of a pane.get reply that the worker reads (pane.agent,
// pane.agent_status and pane.worktree; a host may leave out the worktree).
struct PaneStatus {
  std::string Agent;
  std::string AgentStatus;
  std::string Worktree;
};

// The pane's agent and its status, from pane.get. A failed call or a reply
// of the wrong shape is returned unchanged. Costs one exchange.
[[nodiscard]] Result<PaneStatus> GetPane(const Context& ctx, Client& client, const std::string& pane_id);

// Whether err is the agent host refusing a request because it has no such
// pane ("tolvar protocol error: pane not found: p3"): a pane it closed,
// lost in a restart, or never had.
bool PaneNotFound(const Error& err);

// Whether a session's pane is still the one its agent was started in.
struct PaneCheck {
  bool Gone = false;
  std::string Why;  // when gone: what the agent host said
};

// Asks the agent host about the session's pane (pane.get) and compares: the
// pane is gone when the host has no such pane (PaneNotFound), when it names
// another worktree than the session's, or another agent than the session's
// AgentName. A pane without an agent (released) is not gone, nor is one of
// a host that names neither. A session without a pane is gone without a
// call. Any other failure is returned: then nothing is known. Costs one
// exchange.
[[nodiscard]] Result<PaneCheck> CheckSessionPane(const Context& ctx, Client& client, const Session& s);

// The text the pane shows, from pane.read with the given source (kReadRecent
// when empty); "" when the reply holds none. Fails with the exchange's error,
// or the decoding's ("json: want object, got string" for a "read" member that
// is not an object). Costs one exchange.
[[nodiscard]] Result<std::string> ReadPane(const Context& ctx, Client& client, const std::string& pane_id,
                                           std::string_view source);

}  // namespace velmora::tolvar
