// Releasing a pane's agent: the agent host ends the harness agent in a pane
// and forgets its name, while the pane itself stays until it is closed. The
// worker releases an agent once its handoff document is stored, so that its
// work is safe before the agent goes. A free function over a shared Client,
// as thread-safe as the Client.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// Releases the agent of harness `harness` ("claude", "codex", ...) from the
// pane, with the source "tolvar:<harness>". The call's error is returned
// unchanged. An empty pane ID (a session whose pane was lost, and its agent
// with it) has nothing to release: success, no call. Costs one exchange.
[[nodiscard]] Status ReleaseAgent(const Context& ctx, Client& client, const std::string& pane_id,
                                  const std::string& harness);

}  // namespace velmora::tolvar
