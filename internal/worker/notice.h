// Notices: what the worker tells an agent about its own work when a delivery
// or a release cannot go ahead as the worktree stands (a failing gate, an
// unfinished merge), so that the agent mends it instead of waiting for a
// delivery that never comes. A notice is saved in the session before it is
// sent and reaches the agent at most once: a process that finds one half
// sent drops it, as prompt delivery never sends twice. Loop thread.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Makes text the session's pending notice (replacing any other) about a
// delivery (tolvar::kNoticeDeliver) or a release (tolvar::kNoticeRelease),
// in s and in w, and saves the state. Cost: a state save.
void queueNotice(worker& w, const std::string& task_id, tolvar::Session& s, const std::string& about,
                 const std::string& text);

// Forgets the session's notice (in s only).
void clearNotice(tolvar::Session& s);

// Whether the session holds a notice not yet sent, or one a process began to
// send and did not see through.
bool noticeWaiting(const tolvar::Session& s);

// Sends the session's waiting notice. For a delivery the completion marker
// goes first: the agent is to create it again once it has mended the cause.
// Sent, the notice is dropped (a release's is kept as told, so that the same
// fault is not told again while the report waits). Refused before anything
// was sent, it stays pending for the next pass, and refusals on three passes
// in a row reach the last error. Of uncertain fate, or found half sent, it
// is dropped with a log line.
// Cost: a removal, two state saves and a prompt (two or three agent host
// exchanges, retried while refused for a few seconds).
void sendNotice(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session& s);

// The last lines of a program's output for a notice: at most max_lines lines
// and max_bytes bytes (cut at a line start where it can be), control
// characters other than line feeds and tabs shown as "?", so that nothing in
// it can steer the agent's terminal.
std::string noticeLines(std::string_view output, size_t max_lines = 20, size_t max_bytes = 2000);

}  // namespace velmora::daemon
