#include "internal/continuity/scratch.h"

#include "internal/continuity/git.h"
#include "internal/platform/text.h"

namespace velmora::continuity {

Status ScratchCommit(const Context& ctx, const std::string& root, const std::string& branch, const std::string& message,
                     const Runner& runner) {
  if (branch.empty() || branch.find_first_of(" \t\n") != std::string::npos) {
    return Fail("invalid scratch branch");
  }
  if (TrimSpace(message).empty()) return Fail("scratch commit message required");
  auto task_file = Git(ctx, runner, root, {"status", "--porcelain", "--", "TASK.md"});
  if (!task_file) return Fail(task_file.error());
  if (!task_file->empty()) return Fail("TASK.md is immutable");

  // Uncommitted changes travel with the switch. The branch comes after "--"
  // or as the value of -c, so a name beginning with "-" cannot act as an
  // option; git refuses such a name instead.
  if (!Git(ctx, runner, root, {"switch", "--", branch})) {
    VELMORA_TRY(Git(ctx, runner, root, {"switch", "-c", branch}));
  }
  VELMORA_TRY(Git(ctx, runner, root, {"add", "-A"}));
  auto status = Git(ctx, runner, root, {"status", "--porcelain"});
  if (!status) return Fail(status.error());
  if (status->empty()) return Ok();
  VELMORA_TRY(Git(ctx, runner, root, {"commit", "-m", message}));
  return Ok();
}

Status ScratchPush(const Context& ctx, const std::string& root, const std::string& branch, const std::string& remote,
                   const Runner& runner) {
  if (branch.empty() || remote.empty()) return Fail("scratch branch and remote required");
  // After "--" a remote or branch beginning with "-" is a name, not an option.
  VELMORA_TRY(Git(ctx, runner, root, {"push", "--", remote, branch}));
  return Ok();
}

}  // namespace velmora::continuity
