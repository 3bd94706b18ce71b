/*
 * Asks git for the commit at HEAD and passes the answer on only when it is exactly 40 characters
 * long.
 */
#include "internal/git/head.h"

#include "internal/git/git.h"
#include "internal/platform/text.h"

namespace velmora::git {

Result<std::string> HeadSHA(const Context& ctx, const std::string& dir, const Runner& runner) {
  if (dir.empty()) return Fail("tolvar: unexpected empty directory for HEAD");
  auto out = Run(ctx, runner, dir, {"rev-parse", "HEAD"}, kStdoutOnly);
  if (!out) return Fail(out.error());
  std::string text = std::move(*out);
  // Only one newline is dropped, not all white space: 40 characters followed by "\r\n" keep the
  // "\r", count 41 and are refused below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != 40) return Fail("tolvar: unexpected HEAD output " + Quote(text));
  return text;
}

}  // namespace velmora::git
