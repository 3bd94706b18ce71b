// Opening a task's worktree in the agent host and starting a harness agent in
// its root pane. Start-up has to ride out an agent host that is still
// booting, a retried start that finds the agent already running, a harness
// that attaches to its pane only after a while, and Claude asking whether the
// workspace folder is trusted. Free functions over a shared Client: the pane
// recorded by Worktree and the binding made on a successful start live in the
// Client's maps, in memory only. Thread-safety is the Client's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tolvar/session.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// Timing of StartAgent. The defaults are the production values; tests
// shorten them.
struct StartTimings {
  // How long agent.start is retried after failures, and the pause between.
  Duration boot_retry_window = std::chrono::seconds(15);
  Duration boot_retry_delay = std::chrono::milliseconds(500);
  // How long a new Claude pane is watched for the workspace-trust dialog,
  // how long the dialog may take to go once answered, and the pause
  // between reads of the pane.
  Duration claude_trust_observe_window = std::chrono::seconds(15);
  Duration claude_trust_clear_window = std::chrono::seconds(15);
  Duration claude_trust_poll = std::chrono::milliseconds(500);
  // How long the started agent may take to show as attached, and the pause
  // between checks.
  Duration agent_attach_window = std::chrono::seconds(90);
  Duration agent_attach_poll = std::chrono::seconds(2);
};

// Characters that may not appear in an agent name: one or more of anything
// but a-z, 0-9, "_" and "-". Matches bytes, so any non-ASCII byte counts.
const RE2& invalidAgentName();

// Opens the worktree directory `path` (already a git worktree of the base
// checkout `cwd`) in the agent host: worktree.create, or worktree.open when
// the host says it "already exists" (any letter case). On success returns
// the path the host reports (its "path", else "worktree"."path"; possibly
// empty) and records the reply's root pane for `path` when it names one. On
// failure returns the last call's error unchanged and records nothing.
// Costs one or two exchanges.
[[nodiscard]] Result<std::string> Worktree(const Context& ctx, Client& client,
                                           const std::string& cwd, const std::string& path);

// The agent name for a task: a harness prefix ("cl", "cx", "oc", else
// "agent"), "-", and the task ID lower-cased with every run of invalid
// characters made one "-" and "-"/"_" trimmed ("session" when nothing is
// left). Longer than 32 characters: the cleaned ID is cut and the first 8
// hex digits of the SHA-256 of the raw task ID are appended, giving at most
// 32. agentName("claude", "Task 42") == "cl-task-42".
std::string agentName(std::string_view harness, std::string_view task_id);

// Whether an agent is attached to the pane: pane.get shows a non-empty
// agent and an agent_status that is neither empty nor exactly "unknown".
// A failed call is returned unchanged. Costs one exchange.
[[nodiscard]] Result<bool> paneAgentAttached(const Context& ctx, Client& client,
                                             const std::string& pane_id);

// Whether the pane text shows Claude's workspace-trust dialog.
bool claudeWorkspaceTrustPrompt(std::string_view text);

// Watches a fresh Claude pane for the workspace-trust dialog and answers it
// once with "1\n". Succeeds when the dialog never showed within the observe
// window, or showed, was answered and then went away. Fails with
// "tolvar: accept Claude workspace trust for pane <pane>: <cause>" when the
// answer cannot be sent, "tolvar: Claude workspace trust prompt did not
// clear for pane <pane>" when it is still there after the clear window, or
// the context's error. Polls the pane text; blocks up to about 30 s.
[[nodiscard]] Status confirmClaudeWorkspaceTrust(const Context& ctx, Client& client,
                                                 const std::string& pane_id,
                                                 const StartTimings& timings = {});

// Starts the harness as agent agentName(harness, task_id) in the root pane
// recorded by Worktree for `path`, waits until it shows as attached, handles
// the trust dialog for "claude" (any letter case), binds the name to the
// pane and returns the Session: PaneID, Worktree, Harness and AgentName set
// here, the rest as the agent host's agent.start reply gave it (empty after
// an "already" refusal, which counts as started).
//
// Failures (the agent host is left as it is; a later call for the same path
// finds the agent with an "already" refusal and goes on to the attach checks):
//   "tolvar: no pane recorded for worktree <path>";
//   the last agent.start error, unchanged, once boot_retry_window is over;
//   "tolvar: agent.start reported success for pane <pane> but no agent
//   attached within <window>" or "... but confirming attach failed: <cause>";
//   the trust dialog's failures; the context's error while waiting.
// Blocks the caller for up to the sum of the windows plus the exchanges.
[[nodiscard]] Result<Session> StartAgent(const Context& ctx, Client& client,
                                         const std::string& path, const std::string& harness,
                                         const std::string& task_id,
                                         const StartTimings& timings = {});

// A duration as people read it: "1m30s", "15s", "500ms", "1.5s", "0s".
std::string FormatDuration(Duration d);

}  // namespace velmora::tolvar
