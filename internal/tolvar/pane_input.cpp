/*
 * Packs the arguments into JSON params and returns Client::Call's status unchanged; neither the
 * text nor the key names are checked here.
 */
#include "internal/tolvar/pane_input.h"

#include "internal/platform/json.h"
#include "internal/tolvar/methods.h"

namespace velmora::tolvar {

Status SendText(const Context& ctx, Client& client, const std::string& pane_id, const std::string& text) {
  const json::Value params = {{"pane_id", pane_id}, {"text", text}};
  return client.Call(ctx, kPaneSendText, &params);
}

Status SendKeys(const Context& ctx, Client& client, const std::string& pane_id,
                const std::vector<std::string>& keys) {
  // The vector becomes a JSON array in the same order.
  const json::Value params = {{"pane_id", pane_id}, {"keys", keys}};
  return client.Call(ctx, kPaneSendKeys, &params);
}

}  // namespace velmora::tolvar
