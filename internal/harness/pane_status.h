// Pane status and capture: the two read-only views of a running agent that
// the worker takes through the agent host. The status says whether the agent
// is busy with a turn (a handoff is asked for only between turns); the
// capture is the text its pane shows. Each read is one exchange with the
// agent host; nothing is kept. Safe across threads as far as the shared
// Client is.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/harness/adapter.h"
#include "internal/tolvar/session.h"

namespace velmora::harness {

// The agent's status as the agent host words it ("busy", "idle", ...), from
// the agent record of the session's pane (tolvar::GetAgent); "" when the
// record holds none. Fails with the exchange's error, or "json: want object,
// got <type>" when the result is not an object. Cost: one agent host
// exchange.
[[nodiscard]] Result<std::string> AgentStatus(const Context& ctx, const CLIAdapter& a, const Session& s);

// Whether the agent is between turns: true unless its status is busy, so an
// empty or unknown status counts as a boundary. A failed status read is
// never a boundary: false with the error. Cost: one agent host exchange.
[[nodiscard]] Result<bool> AtTurnBoundary(const Context& ctx, const CLIAdapter& a, const Session& s);

// True when status is "busy", ignoring ASCII case.
bool IsBusy(std::string_view status);

// The first non-empty string among the members "status", "agent_status" and
// "state" (in that order) of an object, else of its member values searched
// the same way in key order; arrays are searched element by element; any
// other value gives "".
std::string statusFromAgentResult(const json::Value& v);

// The text the session's pane shows (tolvar::ReadPane with the given source,
// "recent" when empty). Fails with the exchange's or the decoding's error.
// Cost: one agent host exchange.
[[nodiscard]] Result<std::string> PaneCapture(const Context& ctx, const CLIAdapter& a, const Session& s,
                                              std::string_view source);

}  // namespace velmora::harness
