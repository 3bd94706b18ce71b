// velmora-scripted-agent: plays a harness in a terminal pane of the agent
// host, for the demo, the end-to-end tests and anyone trying the worker
// without a real harness. See agent.h for what it does and scenario.h for
// the scenario file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/velmora-scripted-agent/agent.h"
#include "internal/platform/args.h"
#include "internal/platform/environment.h"
#include "internal/platform/text.h"

namespace {

// Shared by the argument parser and by Usage. The command line tests expect it to begin with
// "usage: velmora-scripted-agent ".
constexpr char kUsage[] =
    "usage: velmora-scripted-agent [--harness claude|codex] [--scenario FILE] [--ask QUESTION]\n"
    "                              [--step-delay MS] [--window TOKENS] [--tokens-per-step TOKENS]\n"
    "                              [--pause-above SHARE] [--no-trust-dialog]\n"
    "  --harness          the harness played and the transcript written (default: $TOLVAR_KIND, else claude)\n"
    "  --scenario         the steps to take (JSON; default: $VELMORA_SCRIPTED_SCENARIO, so that a host\n"
    "                     started with --scripted can hand one down); without it: note the task in\n"
    "                     NOTES.md, commit, finish\n"
    "  --ask              without a scenario: ask this at a [y/n] prompt before finishing\n"
    "  --step-delay       milliseconds between steps, in place of the scenario's\n"
    "  --window           the context window the transcript names, in place of the scenario's\n"
    "  --tokens-per-step  the tokens each step adds, in place of the scenario's\n"
    "  --pause-above      end the turn once the prompt takes this share of the window (0.8)\n"
    "  --no-trust-dialog  playing claude, skip the folder trust dialog\n"
    "  --help             this text, on standard output\n"
    "  reports its status to the agent host at $TOLVAR_SOCKET as agent $TOLVAR_AGENT\n";

// Large enough for any real figure, small enough that no sum overflows.
constexpr int64_t kMaxCount = 999'999'999'999;

// Reports a bad value on standard error and returns the exit status, so that main can return the
// call directly before the agent has printed anything.
int Usage(const std::string& why) {
  std::fprintf(stderr, "velmora-scripted-agent: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

// Settings are layered: the defaults in AgentOptions, then the environment, then the flags. Every
// value is checked before RunAgent is called, so a bad command line does not leave a half-started
// session in the pane.
int main(int argc, char** argv) {
  const velmora::ArgSpec spec{
      .with_value = {"harness", "scenario", "ask", "step-delay", "window", "tokens-per-step", "pause-above"},
      .switches = {"no-trust-dialog", "help", "h"}};
  velmora::Args args;
  const std::vector<std::string> command_line(argv + 1, argv + argc);
  // A status here means the command line is already dealt with, by an error or by the help text,
  // and main ends with it.
  if (auto status = velmora::ParseOrUsage(command_line, spec, "velmora-scripted-agent", kUsage, &args)) return *status;

  velmora::scripted::AgentOptions o;
  const std::string kind = velmora::GetEnv("TOLVAR_KIND");
  // The host may name a kind this program cannot play. That leaves the default "claude" in place,
  // whereas an unknown name given with --harness is refused below.
  if (kind == "claude" || kind == "codex") o.harness = kind;
  o.socket = velmora::GetEnv("TOLVAR_SOCKET");
  o.name = velmora::GetEnv("TOLVAR_AGENT");
  if (auto v = args.Value("harness")) {
    if (*v != "claude" && *v != "codex") return Usage("--harness is claude or codex, not " + velmora::Quote(*v));
    o.harness = *v;
  }
  // The flag wins over the variable; if neither is set the name is empty, which selects the
  // default scenario.
  o.scenario_file = args.Value("scenario").value_or(velmora::GetEnv("VELMORA_SCRIPTED_SCENARIO"));
  o.ask = args.Value("ask").value_or("");
  // Ties a flag to the option it fills and to the smallest value allowed: a delay or a step's
  // tokens may be 0, a window may not.
  struct CountFlag {
    const char* name;
    std::optional<int64_t>* out;
    int64_t min;
  };
  for (const CountFlag& f : {CountFlag{"step-delay", &o.step_delay_ms, 0}, CountFlag{"window", &o.window, 1},
                             CountFlag{"tokens-per-step", &o.tokens_per_step, 0}}) {
    auto v = args.Value(f.name);
    // A flag that was not given leaves its optional empty, so the scenario's number stands.
    if (!v) continue;
    auto n = velmora::WholeNumber(*v, kMaxCount);
    if (!n || *n < f.min) {
      return Usage(std::string("--") + f.name + " wants a whole number" + (f.min > 0 ? " above 0" : "") + ", got " +
                   velmora::Quote(*v));
    }
    *f.out = *n;
  }
  if (auto v = args.Value("pause-above")) {
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    // The first test catches text with no number at all and the second a tail, as in "0.5x". The
    // range is written as a negated "inside" test so that "nan", which strtod accepts, is refused
    // too.
    if (end == v->c_str() || *end != '\0' || !(d >= 0 && d < 1)) return Usage("--pause-above wants a share below 1");
    o.pause_above = d;
  }
  o.no_trust_dialog = args.Has("no-trust-dialog");
  return velmora::scripted::RunAgent(o);
}
