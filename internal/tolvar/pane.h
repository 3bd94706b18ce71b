// Looking at a pane: who is in it (pane.get) and what it shows (pane.read).
// The worker looks before it types or prompts, and publishes what it saw.
// Free functions over a shared Client; each is one exchange, nothing is kept,
// and they are as thread-safe as the Client.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// The pane.read source of the pane's recent text.
inline constexpr std::string_view kReadRecent = "recent";

// The members of a pane.get reply that the worker reads (pane.agent and
// pane.agent_status).
struct PaneStatus {
  std::string Agent;
  std::string AgentStatus;
};

// The pane's agent and its status, from pane.get. A failed call or a reply
// of the wrong shape is returned unchanged. Costs one exchange.
[[nodiscard]] Result<PaneStatus> GetPane(const Context& ctx, Client& client, const std::string& pane_id);

// The text the pane shows, from pane.read with the given source (kReadRecent
// when empty); "" when the reply holds none. Fails with the exchange's error,
// or the decoding's ("json: want object, got string" for a "read" member that
// is not an object). Costs one exchange.
[[nodiscard]] Result<std::string> ReadPane(const Context& ctx, Client& client, const std::string& pane_id,
                                           std::string_view source);

}  // namespace velmora::tolvar
