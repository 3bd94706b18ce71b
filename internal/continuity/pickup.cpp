#include "internal/continuity/pickup.h"

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/git/git.h"
#include "internal/platform/files.h"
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
  for (const auto& d : handoff.Anchor.Dirty) {
    // The file itself is what the document recorded: a link in its place
    // is not followed out of the worktree, a FIFO not waited on.
    auto data = ReadRegularFile(JoinPath(root, d.Path), kMaxDirtyFileBytes);
    if (!data) return Fail(data.error());
    if (domain::Hash(*data) != d.SHA256) return Fail("handoff dirty file changed: " + d.Path);
  }
  if (!task_file_hash.empty()) {
    auto data = ReadRegularFile(JoinPath(root, kTaskFileName), kMaxTaskFileBytes);
    if (!data) return Fail(data.error());
    if (domain::Hash(*data) != task_file_hash) return Fail("TASK.md changed");
  }
  return Ok();
}

}  // namespace velmora::continuity
