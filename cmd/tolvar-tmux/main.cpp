// tolvar-tmux: an agent host on a tmux server of its own. Serves the agent
// host protocol on --socket PATH until SIGINT or SIGTERM, then kills the
// sessions it made (and the server, once no session is left). PATH.state
// keeps its pane IDs across restarts; a host killed and started again takes
// back the panes it left. The first
// line on standard output is "listening on PATH (tmux -L NAME)"; one log
// line per request goes to standard error. It runs the agents that --agent
// names, or with --scripted the scripted agent; with neither it refuses to
// start.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/tolvar-tmux/host.h"
#include "internal/platform/args.h"
#include "internal/platform/environment.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/signals.h"
#include "internal/platform/text.h"

namespace {

constexpr char kUsage[] =
    "usage: tolvar-tmux --socket PATH (--agent KIND=COMMAND... | --scripted) [--tmux-name NAME]\n"
    "                   [--session-prefix PREFIX] [--scripted-agent PROGRAM]\n"
    "                   [--settle SECONDS] [--history LINES]\n"
    "  --socket          where to serve; PATH.state beside it keeps the host's pane IDs\n"
    "                    and panes, so that a restarted host takes its panes back\n"
    "  --tmux-name       the tmux server (tmux -L NAME); default tolvar\n"
    "  --session-prefix  put before each session name (the worktree's directory name)\n"
    "  --agent           the command agent.start runs for a harness kind, for example\n"
    "                    --agent claude='claude'; split into words, quotes kept together,\n"
    "                    never given to a shell. Its status is read from the pane: idle\n"
    "                    once the text has stood still for --settle seconds (default 3).\n"
    "                    Only the kinds named are served\n"
    "  --scripted        run velmora-scripted-agent for claude and codex when no --agent\n"
    "                    names one (tests and the demo)\n"
    "  --scripted-agent  the program --scripted runs, and implies it; default\n"
    "                    ../libexec/velmora/velmora-scripted-agent from this program's\n"
    "                    directory, else velmora-scripted-agent beside it\n"
    "  --history         lines of history that pane.read adds to the screen; default 200\n"
    "  --help            this text, on standard output\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "tolvar-tmux: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Where --scripted finds the scripted agent: installed, under libexec
// beside bin; in the build tree, beside this program.
std::vector<std::string> ScriptedAgentPlaces(const std::string& self) {
  const std::string dir = velmora::DirName(self);
  return {velmora::JoinPath({dir, "..", "libexec", "velmora", "velmora-scripted-agent"}),
          velmora::JoinPath(dir, "velmora-scripted-agent")};
}

}  // namespace

int main(int argc, char** argv) {
  using velmora::tmuxhost::HostOptions;
  const velmora::ArgSpec spec{
      .with_value = {"socket", "tmux-name", "session-prefix", "scripted-agent", "agent", "settle", "history"},
      .switches = {"scripted", "help", "h"}};
  velmora::Args args;
  const std::vector<std::string> command_line(argv + 1, argv + argc);
  if (auto status = velmora::ParseOrUsage(command_line, spec, "tolvar-tmux", kUsage, &args)) return *status;
  HostOptions options;
  options.socket_path = args.Value("socket").value_or("");
  if (auto v = args.Value("tmux-name")) options.server = *v;
  options.session_prefix = args.Value("session-prefix").value_or("");
  bool scripted = args.Has("scripted"), scripted_given = false;
  if (auto v = args.Value("scripted-agent")) {
    options.scripted_agent = *v;
    scripted = scripted_given = true;
  }
  for (const std::string& value : args.values["agent"]) {
    auto kv = velmora::SplitKeyValue(value);
    if (!kv) return Usage("--agent wants KIND=COMMAND, got " + velmora::Quote(value));
    auto words = velmora::tmuxhost::SplitCommand(kv->value);
    if (!words) return Usage("--agent " + kv->key + ": " + words.error().Text());
    options.agents[kv->key] = *words;
  }
  if (auto v = args.Value("settle")) {
    auto n = velmora::WholeNumber(*v, 3600);
    if (!n) return Usage("--settle wants whole seconds, got " + velmora::Quote(*v));
    options.settle = std::chrono::seconds(*n);
  }
  if (auto v = args.Value("history")) {
    auto n = velmora::WholeNumber(*v, 100000);
    if (!n) return Usage("--history wants a line count, got " + velmora::Quote(*v));
    options.history_lines = int(*n);
  }
  if (options.socket_path.empty()) return Usage("--socket is required");
  // A host that quietly played agents with a script where an operator
  // meant the real CLIs would look like it works: the choice is explicit.
  if (options.agents.empty() && !scripted) {
    return Usage("no agent to run: name each harness's command with --agent KIND=COMMAND, or pass --scripted");
  }
  if (scripted && !scripted_given) {
    auto self = velmora::ExecutablePath();
    if (!self) {
      velmora::Log("tolvar-tmux: --scripted: " + self.error().Text());
      return 1;
    }
    const auto places = ScriptedAgentPlaces(*self);
    for (const auto& place : places) {
      if (velmora::Exists(place)) {
        options.scripted_agent = place;
        break;
      }
    }
    if (options.scripted_agent.empty()) {
      velmora::Log("tolvar-tmux: --scripted: no velmora-scripted-agent at " + places[0] + " or " + places[1] +
                   "; name it with --scripted-agent PROGRAM");
      return 1;
    }
  }

  velmora::IgnoreSigpipe();
  velmora::StopSignals stop(velmora::Context::Background(), {SIGINT, SIGTERM});
  options.log = [](std::string_view line) { velmora::Log(std::string("tolvar-tmux: ") + std::string(line)); };
  auto host = velmora::tmuxhost::TmuxHost::Start(options);
  if (!host) {
    velmora::Log("tolvar-tmux: " + host.error().Text());
    return 1;
  }
  std::printf("listening on %s (tmux -L %s)\n", (*host)->address().c_str(), (*host)->server().c_str());
  std::fflush(stdout);
  velmora::Log("tolvar-tmux: " + (*host)->tmux_version() + ", server " + (*host)->server() +
               (options.scripted_agent.empty() ? "" : ", scripted agent " + options.scripted_agent));

  while (velmora::SleepFor(stop.context(), std::chrono::hours(1))) {
  }
  velmora::Log("tolvar-tmux: stopping");
  (*host)->Stop();
  return 0;
}
