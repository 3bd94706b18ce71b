/*
 * Asks the agent host to release a pane's agent in a single call, and skips the call when there is
 * no pane ID.
 */
#include "internal/tolvar/release_agent.h"

#include "internal/platform/json.h"
#include "internal/tolvar/methods.h"

namespace velmora::tolvar {

Status ReleaseAgent(const Context& ctx, Client& client, const std::string& pane_id, const std::string& harness) {
  if (pane_id.empty()) return Ok();
  const json::Value params = {{"pane_id", pane_id}, {"source", "tolvar:" + harness}, {"agent", harness}};
  return client.Call(ctx, kPaneReleaseAgent, &params);
}

}  // namespace velmora::tolvar
