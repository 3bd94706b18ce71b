// Task start and pickup: a leased task gets an up-to-date base checkout, its
// worktree (fresh with a committed TASK.md, or rebuilt at a validated
// handoff's anchor), a pane with a started agent, a saved Session, and its
// start prompt.
#pragma once

#include <string>
#include <vector>

#include "internal/worker/worker.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

inline constexpr const char* kFreshPrompt = "Read TASK.md at the worktree root and execute it.";
inline constexpr const char* kPickupPrompt =
    "Read TASK.md at the worktree root and execute it. A validated handoff exists; inspect local Git "
    "history and the recorded checkpoint before continuing.";

// Starts an agent for a leased, cached task (fresh, or picked up from the
// handoff document handoff_ref). Cost: git in the base checkout and the
// worktree, a few agent host exchanges and the start's own waits.
[[nodiscard]] Status start(const Context& ctx, worker& w, const std::string& task_id,
                           const std::string& handoff_ref);

// Fails ("agent name \"cx-a\" of task \"a\" is already used by task
// \"A\"") when another session, or another start under way, has the
// task's agent name.
[[nodiscard]] Status agentNameFree(const worker& w, const std::string& task_id);

// The repository settings of the task's project.
[[nodiscard]] Result<projectConfig> project(const worker& w, const domain::Task& task);
// Fetches the remote and fast-forwards the base checkout to its remote branch.
// Cost: three git processes.
[[nodiscard]] Status syncBase(const Context& ctx, const worker& w, const projectConfig& p);
// The task file hash of the task record.
std::string taskHash(const domain::Task& task);

}  // namespace velmora::daemon
