/*
 * Finds a worktree's index.lock through git and deletes it only when both its age and the running
 * processes speak against a holder. An empty result means that nothing was removed; errors come
 * from git or from the deletion.
 */
#include "internal/git/index_lock.h"

#include "internal/git/git.h"
#include "internal/platform/files.h"
#include "internal/platform/running.h"
#include "internal/platform/text.h"

namespace velmora::git {

Result<std::string> RemoveStaleIndexLock(const Context& ctx, const Runner& runner, const std::string& dir,
                                         Time before) {
  auto out = Run(ctx, runner, dir, {"rev-parse", "--git-path", "index.lock"}, kStdoutOnly);
  if (!out) return Fail(out.error());
  const std::string rel(TrimSpace(*out));
  if (rel.empty()) return std::string();
  // Git may answer with a path relative to dir, where -C put it, while this process may stand
  // elsewhere.
  const std::string lock = rel.front() == '/' ? rel : JoinPath(dir, rel);
  auto info = LstatFile(lock);
  // A lock whose lstat fails counts as absent, and one changed exactly at `before` is kept.
  // Testing this first spares the process scan for a missing or new lock.
  if (!info || !(info->mod_time < before)) return std::string();
  if (ProcessRunsIn("git", dir)) return std::string();
  VELMORA_TRY(RemoveFile(lock));
  return lock;
}

}  // namespace velmora::git
