// Closing a pane. An agent host that restarted, or a person who closed the
// pane by hand, leaves a session whose pane no longer exists: closing it is
// refused, and that refusal must not pin the session for ever.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// pane.close for the pane. When the agent host refuses it (an error reply)
// and also refuses pane.get for the same pane, the pane is gone and counts
// as closed: success. Otherwise the pane.close error is returned unchanged;
// a transport failure of either call means "try again". An empty pane ID (a
// session whose pane was lost) has nothing to close: success, no call.
// Costs one exchange, two after a refusal.
[[nodiscard]] Status ClosePane(const Context& ctx, Client& client, const std::string& pane_id);

}  // namespace velmora::tolvar
