// An agent's status ("busy", "idle", ...) as the agent host keeps it: the
// agent reports it (agent.report_status) and the worker reads it (agent.get)
// to ask for a handoff only between turns. Free functions over a Client, as
// thread-safe as the Client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// The agent record of target (an agent name or a pane ID) from agent.get:
// an object, or null when the reply holds none. Its shape differs between
// agent hosts, so it is not decoded further. Fails with the exchange's
// error, or "json: want object, got <type>" for a record that is neither.
// Costs one exchange.
[[nodiscard]] Result<json::Value> GetAgent(const Context& ctx, Client& client, const std::string& target);

// Tells the agent host the status of agent `agent` and how many prompts it
// has taken. The call's error is returned unchanged. Costs one exchange.
[[nodiscard]] Status ReportStatus(const Context& ctx, Client& client, const std::string& agent,
                                  std::string_view status, uint64_t prompts);

}  // namespace velmora::tolvar
