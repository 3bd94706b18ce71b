#include "internal/tolvar/pane.h"

#include "internal/platform/json.h"
#include "internal/tolvar/methods.h"

namespace velmora::tolvar {

Result<PaneStatus> GetPane(const Context& ctx, Client& client, const std::string& pane_id) {
  const json::Value params = {{"pane_id", pane_id}};
  json::Value reply;
  VELMORA_TRY(client.CallValue(ctx, kPaneGet, &params, &reply));
  PaneStatus out;
  json::Reader r(reply);
  if (const json::Value* pane = r.Member("pane")) {
    json::Reader pr(*pane);
    pr.String("agent", out.Agent).String("agent_status", out.AgentStatus);
    if (auto st = pr.Done(); !st) r.Fail("pane", st.error());
  }
  VELMORA_TRY(r.Done());
  return out;
}

Result<std::string> ReadPane(const Context& ctx, Client& client, const std::string& pane_id,
                             std::string_view source) {
  const json::Value params = {{"pane_id", pane_id},
                              {"source", std::string(source.empty() ? kReadRecent : source)}};
  json::Value reply;
  VELMORA_TRY(client.CallValue(ctx, kPaneRead, &params, &reply));
  json::Reader r(reply);
  std::string text;
  if (const json::Value* read = r.Member("read")) {
    json::Reader inner(*read);
    inner.String("text", text);
    VELMORA_TRY(inner.Done());
  }
  VELMORA_TRY(r.Done());
  return text;
}

}  // namespace velmora::tolvar
