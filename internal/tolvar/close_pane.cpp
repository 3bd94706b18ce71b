/*
 * Sends pane.close and, only after a refusal, asks pane.get whether the pane still exists.
 */
#include "internal/tolvar/close_pane.h"

#include "internal/tolvar/methods.h"
#include "internal/tolvar/pane.h"

namespace velmora::tolvar {

Status ClosePane(const Context& ctx, Client& client, const std::string& pane_id) {
  if (pane_id.empty()) return Ok();
  json::Value params = json::Value::object();
  params["pane_id"] = pane_id;
  Status closed = client.Call(ctx, kPaneClose, &params);
  if (closed || !IsError(closed.error(), ErrProtocol)) return closed;
  auto pane = GetPane(ctx, client, pane_id);
  if (!pane && IsError(pane.error(), ErrProtocol)) return Ok();
  // The look found the pane or failed in transport, so the refusal stands.
  return closed;
}

}  // namespace velmora::tolvar
