// How this package runs git: the program "git" with "-C" and the directory
// first, synchronously, standard output only, under the caller's context so
// that the stop signal ends a push or fetch that hangs. Errors
// are the process errors ("exit status 128"); git's own messages stay out
// of them.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::continuity {

// Standard output of `git -C dir args...`.
[[nodiscard]] Result<std::string> Git(const Context& ctx, const Runner& runner, const std::string& dir,
                                      const std::vector<std::string>& args);

}  // namespace velmora::continuity
