// Reading the commit a worktree stands on. Runs git once, under the caller's
// context; safe across threads.
#pragma once

#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::git {

// The 40-character object name of HEAD in dir (`git -C dir rev-parse HEAD`,
// standard output only, one trailing newline dropped). Fails with git's own
// failure unchanged, with "tolvar: unexpected HEAD output <quoted text>" when
// what is left is not exactly 40 characters, and when dir is empty (git would
// read the worker's own directory instead).
[[nodiscard]] Result<std::string> HeadSHA(const Context& ctx, const std::string& dir,
                                          const Runner& runner = DefaultRunner());

}  // namespace velmora::git
