#include "cmd/tolvar-tmux/tmux.h"

#include "internal/platform/text.h"

namespace velmora::tmuxhost {

Result<std::string> Tmux::Run(const Context& ctx, const std::vector<std::string>& args,
                              std::optional<std::string> stdin_data) const {
  Command cmd;
  // -u: without a UTF-8 locale (a host started by a service manager) tmux
  // would print every tab, control and non-ASCII character as "_".
  cmd.argv = {"tmux", "-u", "-L", server_, "-f", "/dev/null"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // tmux writes nothing to standard error when a command succeeds, so one
  // stream serves both the output and the complaint.
  cmd.combined_output = true;
  cmd.stdin_data = std::move(stdin_data);
  ProcessResult partial;
  auto r = runner_.Run(ctx, cmd, &partial);
  if (r) return r->output;
  if (ctx.Done()) return Fail(r.error());
  const std::string what = args.empty() ? std::string("tmux") : "tmux " + args.front();
  const std::string message(TrimSpace(partial.output));
  if (message.empty()) return Fail(Wrap(what, r.error()));
  return Fail(WrapWith(r.error(), what + ": " + message));
}

std::string Tmux::Arg(std::string_view s) {
  if (s.empty() || s.back() != ';') return std::string(s);
  std::string out(s.substr(0, s.size() - 1));
  out += "\\;";
  return out;
}

std::string Tmux::Literal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '#') out += '#';
  }
  return Arg(out);
}

Result<std::string> TmuxVersion(const Context& ctx, const Runner& runner) {
  if (!LookPath("tmux")) return Fail("tmux not found in PATH: install the tmux package");
  auto out = RunOutput(ctx, runner, {"tmux", "-V"}, "", /*stdout_only=*/true);
  if (!out) return Fail(Wrap("tmux -V", out.error()));
  return std::string(TrimSpace(*out));
}

}  // namespace velmora::tmuxhost
