// The one way this worker runs git: `git -C <dir> <args...>` through an
// injected Runner, under the caller's context (so that the stop signal ends a
// push or fetch that hangs), standard input from /dev/null, output capped.
// The caller picks combined or standard output and may keep what git printed
// before it failed; the helpers below give the few shapes in which such a
// failure is told. Holds no state; safe across threads when the Runner is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::git {

// Output kept from one git process; the rest is read and dropped. Most of
// git's output only ever goes into error texts or, trimmed, into short
// values, and a git that prints megabytes must not fill the worker's memory.
inline constexpr size_t kMaxOutput = size_t(1) << 20;
// For output that is parsed whole (file lists, logs), where a cut would
// silently drop entries: as much as any child may give.
inline constexpr size_t kMaxListing = size_t(64) << 20;
// Output of a child that is kept in an error text; the rest is cut.
inline constexpr size_t kMaxOutputInError = 4096;

enum class Output {
  kCombined,  // standard output and error in one stream
  kStdout,    // standard output only; git's messages are dropped
};

struct Options {
  Output output = Output::kCombined;
  size_t max_output = kMaxOutput;
  // When set, a failure is told as StepError(step, output, process error)
  // ("fetch base checkout: <output>: exit status 1"), else by the process
  // error alone. Must outlive the call.
  std::string_view step = {};
  // When given and git fails: what it printed before, its exit status or signal.
  ProcessResult* result_on_failure = nullptr;
};
// What most value-reading callers want: standard output, git's messages left
// out, failures told by the process error alone.
inline constexpr Options kStdoutOnly{.output = Output::kStdout};

// Runs `git -C dir args...`. On success returns its output. On failure
// returns the Runner's error ("exit status 128", "signal: killed", the
// context's error when it ended first), under opts.step when set, and fills
// *opts.result_on_failure.
// Paths and remotes go after a "--" in args, so that one beginning with "-"
// is not read as an option. Cost: one git process.
// Example: Run(ctx, runner, wt, {"push", "--", remote, "HEAD:refs/heads/x"}).
[[nodiscard]] Result<std::string> Run(const Context& ctx, const Runner& runner, const std::string& dir,
                                      std::vector<std::string> args, const Options& opts = {});

// The end of output that fits in an error text, where a failure is usually
// told: output itself when short, else "[N bytes cut] " and its last
// kMaxOutputInError bytes.
std::string Tail(const std::string& output);

// "prefix: <tail of output>: <err>", with err as the cause.
// Example: "fetch base checkout: fatal: no remote: exit status 1".
[[nodiscard]] Error StepError(std::string_view prefix, const std::string& output, const Error& err);
// "<tail of output>: <err>", with err as the cause.
[[nodiscard]] Error OutputError(const std::string& output, const Error& err);

}  // namespace velmora::git
