// Typing into a pane: text as if typed on its keyboard (pane.send_text), or
// named keys such as "ENTER" (pane.send_keys). Unlike a prompt, input goes to
// whatever the pane shows, a dialog included, so the caller looks first. Free
// functions over a shared Client, as thread-safe as the Client.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// Types text into the pane ("y\n" answers a yes/no question). On success the
// agent host took the input; a refusal wraps ErrProtocol and typed nothing;
// any other failure leaves unknown whether it was typed. Costs one exchange.
[[nodiscard]] Status SendText(const Context& ctx, Client& client, const std::string& pane_id,
                              const std::string& text);

// Presses the named keys in the pane, in order. Failures as SendText's.
// Costs one exchange.
[[nodiscard]] Status SendKeys(const Context& ctx, Client& client, const std::string& pane_id,
                              const std::vector<std::string>& keys);

}  // namespace velmora::tolvar
