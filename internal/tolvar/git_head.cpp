#include "internal/tolvar/git_head.h"

#include "internal/platform/context.h"
#include "internal/platform/text.h"

namespace velmora::tolvar {

Result<std::string> HeadSHA(const Context& ctx, const std::string& dir, const Runner& runner) {
  if (dir.empty()) return Fail("tolvar: unexpected empty directory for HEAD");
  // The directory is the value of -C, so it cannot act as an option.
  auto out = RunOutput(ctx, runner, {"git", "-C", dir, "rev-parse", "HEAD"}, "",
                       /*stdout_only=*/true);
  if (!out) return Fail(out.error());
  std::string text = std::move(*out);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != 40) return Fail("tolvar: unexpected HEAD output " + Quote(text));
  return text;
}

}  // namespace velmora::tolvar
