#include "internal/git/git.h"

#include <iterator>
#include <utility>

namespace velmora::git {

Result<std::string> Run(const Context& ctx, const Runner& runner, const std::string& dir,
                        std::vector<std::string> args, const Options& opts) {
  Command cmd;
  // The directory is the value of -C, so it cannot act as an option.
  cmd.argv = {"git", "-C", dir};
  cmd.argv.insert(cmd.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.combined_output = opts.output == Output::kCombined;
  cmd.max_output = opts.max_output;
  ProcessResult failed;
  auto r = runner.Run(ctx, cmd, &failed);
  if (!r) {
    Error err = opts.step.empty() ? r.error() : StepError(opts.step, failed.output, r.error());
    if (opts.result_on_failure != nullptr) *opts.result_on_failure = std::move(failed);
    return Fail(std::move(err));
  }
  return std::move(r->output);
}

std::string Tail(const std::string& output) {
  if (output.size() <= kMaxOutputInError) return output;
  const size_t cut = output.size() - kMaxOutputInError;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a
  // chain of string additions here.
  std::string out = "[";
  out.append(std::to_string(cut));
  out.append(" bytes cut] ");
  out.append(output, cut, std::string::npos);
  return out;
}

Error StepError(std::string_view prefix, const std::string& output, const Error& err) {
  std::string text(prefix);
  text.append(": ");
  text.append(Tail(output));
  return Wrap(text, err);
}

Error OutputError(const std::string& output, const Error& err) { return Wrap(Tail(output), err); }

}  // namespace velmora::git
