#include "cmd/tolvar-tmux/tmux.h"

#include <algorithm>

#include "internal/platform/text.h"

namespace velmora::tmuxhost {

namespace {

// After a failed attach, how long calls go as child processes before the
// next try: a server that is down must not cost an attach per call.
constexpr auto kAttachRetry = std::chrono::seconds(5);
constexpr auto kAttachWait = std::chrono::seconds(3);
constexpr size_t kAttachTries = 2;
// tmux hands typed keys to the pane only after it has answered. A child
// process per command took long enough for the pane's program to take a
// line before the next arrived, which a program that echoes what it reads
// (and a person watching) relies on; typing through the control client
// keeps that pace.
constexpr auto kTypingPace = std::chrono::milliseconds(20);

bool Types(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n == "send-keys" || n == "paste-buffer"; });
}

bool OnlyReads(const std::vector<std::string>& names) {
  static const char* const kReaders[] = {"display-message", "capture-pane", "list-panes", "list-sessions",
                                         "list-windows", "show-options", "has-session"};
  return !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return std::find(std::begin(kReaders), std::end(kReaders), n) != std::end(kReaders);
  });
}

}  // namespace

Result<std::string> Tmux::Run(const Context& ctx, const std::vector<std::string>& args,
                              std::optional<std::string> stdin_data) const {
  std::vector<std::string> control_args = args;
  if (stdin_data) {
    // A buffer loaded from standard input is the same buffer set from an
    // argument, which the control client can pass (a NUL byte it cannot).
    if (args.size() != 4 || args[0] != "load-buffer" || args[1] != "-b" || args[3] != "-" ||
        stdin_data->find('\0') != std::string::npos) {
      return RunChild(ctx, args, std::move(stdin_data));
    }
    control_args = {"set-buffer", "-b", args[2], "--", Arg(*stdin_data)};
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ControlClient* c = Control(ctx)) {
      ControlClient::Reply r = c->Run(ctx, control_args);
      if (!c->alive()) control_.reset();
      const std::string what = args.empty() ? std::string("tmux") : "tmux " + args.front();
      if (r.ok) {
        ++counts_.controlled;
        if (Types(ControlLine(control_args).names)) (void)SleepFor(ctx, kTypingPace);
        return std::move(r.output);
      }
      if (r.failure.empty()) {
        ++counts_.controlled;
        return Fail(what + ": " + std::string(TrimSpace(r.output)));
      }
      if (ctx.Done()) return Fail(ctx.Err());
      if (r.sent && !OnlyReads(ControlLine(control_args).names)) return Fail(what + ": " + r.failure);
    }
  }
  return RunChild(ctx, args, std::move(stdin_data));
}

ControlClient* Tmux::Control(const Context& ctx) const {
  if (control_ && control_->alive()) return control_.get();
  control_.reset();
  if (!control_wanted_ || homes_.empty() || Clock::now() < retry_at_) return nullptr;
  auto [attach_ctx, cancel] = WithTimeout(ctx, kAttachWait);
  for (size_t i = 0; i < homes_.size() && i < kAttachTries; ++i) {
    if (auto c = ControlClient::Open(attach_ctx, server_, homes_[i])) {
      control_ = std::move(*c);
      ++counts_.attaches;
      return control_.get();
    }
  }
  retry_at_ = Clock::now() + kAttachRetry;
  return nullptr;
}

void Tmux::SetHomes(std::vector<std::string> sessions) const {
  std::lock_guard<std::mutex> lock(mu_);
  // A new first choice may attach at once.
  if (sessions.empty() || homes_.empty() || sessions.front() != homes_.front()) retry_at_ = Deadline{};
  homes_ = std::move(sessions);
}

void Tmux::Disconnect() const {
  std::lock_guard<std::mutex> lock(mu_);
  control_.reset();
  homes_.clear();
}

Tmux::Counts Tmux::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

Result<std::string> Tmux::RunChild(const Context& ctx, const std::vector<std::string>& args,
                                   std::optional<std::string> stdin_data) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.children;
  }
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
