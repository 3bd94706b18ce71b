/*
 * Fetches the agent host's record of an agent and sends the host an agent's status, each in a
 * single exchange over the caller's Client.
 */
#include "internal/tolvar/agent_status.h"

#include "internal/tolvar/methods.h"

namespace velmora::tolvar {

Result<json::Value> GetAgent(const Context& ctx, Client& client, const std::string& target) {
  const json::Value params = {{"target", target}};
  json::Value record;
  VELMORA_TRY(client.CallValue(ctx, kAgentGet, &params, &record));
  // No member is read, so Done checks just the record's own type.
  VELMORA_TRY(json::Reader(record).Done());
  return record;
}

Status ReportStatus(const Context& ctx, Client& client, const std::string& agent, std::string_view status,
                    uint64_t prompts) {
  const json::Value params = {{"agent", agent}, {"status", std::string(status)}, {"prompts", prompts}};
  return client.Call(ctx, kAgentReportStatus, &params);
}

}  // namespace velmora::tolvar
