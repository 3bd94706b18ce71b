// How this package runs git: the program "git" with "-C" and the directory
// first, synchronously and without a time limit (these steps must finish
// once begun, whatever the stop signal does), standard output only. Errors
// are the process errors ("exit status 128"); git's own messages stay out
// of them.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::continuity {

// Standard output of `git -C dir args...`.
[[nodiscard]] Result<std::string> Git(const Runner& runner, const std::string& dir,
                                      const std::vector<std::string>& args);

}  // namespace velmora::continuity
