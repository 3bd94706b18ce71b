// velmora-scripted-agent: plays a harness in a terminal pane of the agent
// host, for the demo, the end-to-end tests and anyone trying the worker
// without a real harness. See agent.h for what it does and scenario.h for
// the scenario file.
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/velmora-scripted-agent/agent.h"
#include "internal/platform/environment.h"
#include "internal/platform/text.h"

namespace {

constexpr char kUsage[] =
    "usage: velmora-scripted-agent [--harness claude|codex] [--scenario FILE] [--ask QUESTION]\n"
    "                              [--step-delay MS] [--window TOKENS] [--tokens-per-step TOKENS]\n"
    "                              [--pause-above SHARE] [--no-trust-dialog]\n"
    "  --harness          the harness played and the transcript written (default: $TOLVAR_KIND, else claude)\n"
    "  --scenario         the steps to take (JSON; default: $VELMORA_SCRIPTED_SCENARIO, so that a host\n"
    "                     started with --scripted can hand one down); without it: note the task in\n"
    "                     NOTES.md, commit, finish\n"
    "  --ask              without a scenario: ask this at a [y/n] prompt before finishing\n"
    "  --pause-above      end the turn once the prompt takes this share of the window (0.8)\n"
    "  reports its status to the agent host at $TOLVAR_SOCKET as agent $TOLVAR_AGENT\n";

bool Count(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 12) return false;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = n;
  return true;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "velmora-scripted-agent: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::scripted::AgentOptions o;
  const std::string kind = velmora::GetEnv("TOLVAR_KIND");
  if (kind == "claude" || kind == "codex") o.harness = kind;
  o.socket = velmora::GetEnv("TOLVAR_SOCKET");
  o.name = velmora::GetEnv("TOLVAR_AGENT");
  o.scenario_file = velmora::GetEnv("VELMORA_SCRIPTED_SCENARIO");
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    int64_t n = 0;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--harness" && value(v)) {
      if (v != "claude" && v != "codex") return Usage("--harness is claude or codex, not " + velmora::Quote(v));
      o.harness = v;
    } else if (arg == "--scenario" && value(v)) {
      o.scenario_file = v;
    } else if (arg == "--ask" && value(v)) {
      o.ask = v;
    } else if (arg == "--step-delay" && value(v) && Count(v, n)) {
      o.step_delay_ms = n;
    } else if (arg == "--window" && value(v) && Count(v, n) && n > 0) {
      o.window = n;
    } else if (arg == "--tokens-per-step" && value(v) && Count(v, n)) {
      o.tokens_per_step = n;
    } else if (arg == "--pause-above" && value(v)) {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(d >= 0 && d < 1)) return Usage("--pause-above wants a share below 1");
      o.pause_above = d;
    } else if (arg == "--no-trust-dialog") {
      o.no_trust_dialog = true;
    } else {
      return Usage("bad argument " + velmora::Quote(arg));
    }
  }
  return velmora::scripted::RunAgent(o);
}
