// The task file: TASK.md at the root of every task worktree, rendered from
// the coordinator's task record and committed once as the first commit of the
// task branch. It is a pure function of the record, so any worker can
// recompute its expected hash from the record alone; afterwards the file is
// immutable and verified by that hash. Plain functions; safe across threads.
#pragma once

#include <cstdint>
#include <string>

#include "internal/domain/task.h"
#include "internal/platform/error.h"

namespace velmora::continuity {

// Name of the task file at the worktree root.
inline constexpr const char* kTaskFileName = "TASK.md";
// The completion marker the agent creates, relative to the worktree root.
inline constexpr const char* kDoneMarker = ".velmora/done";
// A task arrives in a coordinator reply of at most 64 MiB; its rendering is
// not much longer, so a longer TASK.md is not one the worker wrote.
inline constexpr uint64_t kMaxTaskFileBytes = uint64_t(128) << 20;

// The exact bytes of TASK.md for the task. Only the fields that describe the
// work are written (ID, title, project, source, priority, capability, due,
// parent, description, acceptance, quality gate), so lifecycle fields such
// as State or Lease never change the file or its hash. Never fails.
std::string RenderTaskFile(const domain::Task& task);

// The task file hash of a task: SHA-256 of RenderTaskFile(task), 64
// lower-case hexadecimal digits.
std::string TaskFileHash(const domain::Task& task);

// Checks that root/TASK.md hashes to exactly `expected` (so an upper-case
// hash never matches). Fails with "TASK.md hash required" when expected is
// empty, with the read error when the file cannot be read (it must be a
// regular file, not a link, of at most kMaxTaskFileBytes), and with
// "TASK.md changed" when the hashes differ.
[[nodiscard]] Status VerifyTaskFile(const std::string& root, const std::string& expected);

// Puts root/TASK.md back as RenderTaskFile(task) when anything else stands
// there: other bytes, nothing, a link, a directory. Nothing is followed or
// read but a regular file, and a link's target is never written. Returns
// whether it put the file back. Fails, leaving the file as it was, with
// "TASK.md hash required" when expected is empty and with "task <ID> no
// longer renders the TASK.md of hash <expected>" when the task's rendering
// is not the file the hash was taken of; or with the error of the write.
[[nodiscard]] Result<bool> RestoreTaskFile(const std::string& root, const domain::Task& task,
                                           const std::string& expected);

}  // namespace velmora::continuity
