/*
 * Builds one argument vector, the caller's arguments in order after the directory, and leaves
 * running and errors to RunOutput.
 */
#include "internal/continuity/git.h"

namespace velmora::continuity {

Result<std::string> Git(const Context& ctx, const Runner& runner, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunOutput(ctx, runner, std::move(argv), "", /*stdout_only=*/true);
}

}  // namespace velmora::continuity
