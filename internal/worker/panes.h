// Whether a session's pane is still its own. An agent host that restarted,
// or a tmux server under it, may have lost the pane, or now give its ID to
// another task's pane: acting on it would publish that task's screen, type
// into its agent or close it. So before the worker reads, types into or
// closes a pane, it asks the agent host once per pass (pane.get) whether the
// pane still runs the session's agent in the session's worktree, and every
// step of the pass shares the answer. A session whose pane is gone loses it
// (its PaneID is cleared, which the state file keeps); while the task's
// lease is held it is started again in its worktree, else it ends. Loop
// thread.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/tolvar/session.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// The state of the session's pane this pass: the answer the pass already
// has, else one pane.get. A pane found gone is taken from the session and
// logged ("task T-1: pane p3 is gone (...); ..."), once: the session has no
// pane to ask about afterwards. kGone for a task without a session.
// When the answer is not kHeld, *why (if given) says what the host said.
paneState checkPane(const Context& ctx, worker& w, const std::string& task_id, std::string* why = nullptr);

// Forgets this pass's answers; the pass calls it first.
void forgetPaneChecks(worker& w);

// The pass step before task start: checks every session's pane, and ends a
// session without a pane when nothing needs it any more (no lease held, no
// work to deliver or release). Cost: one pane.get per session with a pane,
// two file lookups per session without.
void checkPanes(const Context& ctx, worker& w);

// Whether the session lost its pane with work still to do: no completion
// marker, handoff report or stored release waits in its worktree, so an
// agent must be started again there. Cost: two file lookups when the
// session has no pane, none otherwise.
bool awaitsAgent(const tolvar::Session& s);

}  // namespace velmora::daemon
