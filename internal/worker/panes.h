// Whether a session's pane is still its own. An agent host that restarted,
// or a tmux server under it, may have lost the pane, or now give its ID to
// another task's pane: acting on it would publish that task's screen, type
// into its agent or close it. So before the worker types into or closes a
// pane, it asks the agent host in that pass (pane.get) whether the pane
// still runs the session's agent in the session's worktree, and every step
// of the pass shares the answer. Reading a pane, publishing what it shows
// and leaving an idle agent alone need less: an answer of an earlier pass,
// while the pane has shown the same text ever since and the answer is
// younger than kPaneTrust, so that an agent at rest costs the agent host
// nothing between reads. A session whose pane is gone loses it (its PaneID
// is cleared, which the state file keeps); while the task's lease is held it
// is started again in its worktree, else it ends. Loop thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/platform/context.h"
#include "internal/tolvar/session.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// How old an answer may be.
enum class paneTrust {
  kThisPass,  // asked in this pass: before typing into or closing the pane
  kStill,     // or an earlier held answer that the pane's reads still bear out
};

// The longest an earlier answer is trusted, however still the pane.
inline constexpr std::chrono::seconds kPaneTrust{60};

// The state of the session's pane: the answer the pass already has (or, for
// kStill, an earlier one borne out), else one pane.get. A pane found gone is
// taken from the session and logged ("task T-1: pane p3 is gone (...)"),
// once: the session has no pane to ask about afterwards. kGone for a task
// without a session. When the answer is not kHeld, *why (if given) says what
// the host said.
paneState checkPane(const Context& ctx, worker& w, const std::string& task_id, std::string* why = nullptr,
                    paneTrust trust = paneTrust::kThisPass);

// What a read of the session's pane found (the hash of its text), or that it
// failed (nullopt): a pane whose text changed, or that could not be read,
// is asked about again before anything trusts it.
void notePaneRead(worker& w, const std::string& task_id, const std::string& pane_id, std::optional<size_t> text);

// Something happened in or to the task's pane (the worker typed into it, a
// step acted on it): it is read at the next pass, however still it was.
void wakePane(worker& w, const std::string& task_id);

// The agent host may have restarted: no earlier answer is trusted, and
// every pane is read at the next pass.
void forgetPaneTrust(worker& w);

// Starts a pass's answers, and forgets those of sessions that ended; the
// pass calls it first.
void beginPanePass(worker& w);

// The pass step before task start: checks every session's pane (kStill),
// and ends a session without a pane when nothing needs it any more (no lease
// held, no work to deliver or release). Cost: one pane.get per session with
// a pane whose answer does not still stand, two file lookups per session
// without a pane.
void checkPanes(const Context& ctx, worker& w);

// Whether the session lost its pane with work still to do: no completion
// marker, handoff report or stored release waits in its worktree, so an
// agent must be started again there. Cost: two file lookups when the
// session has no pane, none otherwise.
bool awaitsAgent(const tolvar::Session& s);

}  // namespace velmora::daemon
