// Pickup validation: before an agent starts in a worktree rebuilt from a
// handoff, check that the worktree is what the document describes. Runs git
// and reads files; no state, safe across threads (but not concurrently with
// git commands on the same worktree).
#pragma once

#include <string>

#include "internal/continuity/handoff.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::continuity {

// Succeeds when the handoff is valid, HEAD of root is exactly the anchor
// commit, every dirty file of the anchor hashes to its recorded value, and,
// when task_file_hash is not empty, root/TASK.md hashes to it. Otherwise the
// first failure: the validation error; "handoff anchor HEAD mismatch" (also
// when git cannot read HEAD); a read error unchanged (a dirty file and
// TASK.md must be regular files, not links); "handoff dirty file
// changed: <path>"; "TASK.md changed". Costs one git process and one read
// per listed file.
[[nodiscard]] Status ValidatePickup(const Context& ctx, const std::string& root, const Handoff& handoff,
                                    const std::string& task_file_hash,
                                    const Runner& runner = DefaultRunner());

}  // namespace velmora::continuity
