#include "internal/continuity/pickup.h"

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/git/git.h"
#include "internal/platform/files.h"
#include "internal/platform/sha256.h"
#include "internal/platform/text.h"

namespace velmora::continuity {

namespace {

// As much as a release reads of one dirty file.
constexpr uint64_t kMaxDirtyFileBytes = uint64_t(1) << 30;

}  // namespace

Status ValidatePickup(const Context& ctx, const std::string& root, const Handoff& handoff, const std::string& task_file_hash,
                      const Runner& runner) {
  VELMORA_TRY(Validate(handoff));
  auto head = git::Run(ctx, runner, root, {"rev-parse", "HEAD"}, git::kStdoutOnly);
  if (!head || TrimSpace(*head) != handoff.Anchor.GitSHA) return Fail("handoff anchor HEAD mismatch");
  // Hashed as the release that listed them did: in pieces, a link as its
  // target text, nothing outside the worktree read.
  for (const auto& d : handoff.Anchor.Dirty) {
    auto hash = Sha256TreeEntry(root, d.Path);
    if (!hash) return Fail(hash.error());
    if (*hash != d.SHA256) return Fail("handoff dirty file changed: " + d.Path);
  }
  if (!task_file_hash.empty()) {
    auto data = ReadRegularFile(JoinPath(root, kTaskFileName), kMaxTaskFileBytes);
    if (!data) return Fail(data.error());
    if (domain::Hash(*data) != task_file_hash) return Fail("TASK.md changed");
  }
  return Ok();
}

}  // namespace velmora::continuity
