// The agent's first prompt, which a start records on the session before
// sending it. One the agent host surely did not take is sent again by a
// later pass; one that went out, or may have, is never sent again.
// Loop thread, or a step of the task's own.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Sends s.StartPrompt, then clears it unless the agent host surely did not
// take it. Logs "task T-1: start prompt delivered" on success; fails with
// the prompt's error. Cost: one prompt delivery and a save.
Status deliverStartPrompt(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s);

// A later pass's attempt: a prompt found in the pane's text (sent by a
// worker killed before it could record so) is taken as delivered; otherwise
// deliverStartPrompt. Failures are logged and counted under "start prompt".
void retryStartPrompt(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s);

}  // namespace velmora::daemon
