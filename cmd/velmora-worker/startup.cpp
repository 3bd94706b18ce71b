#include "cmd/velmora-worker/startup.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cmd/velmora-worker/checks.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/args.h"
#include "internal/worker/drain.h"
#include "internal/worker/loop.h"
#include "internal/worker/state.h"
#include "internal/worker/wiring.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/sd_notify.h"
#include "internal/platform/signals.h"
#include "internal/worker/step_runner.h"
#include "internal/platform/text.h"

namespace velmora::daemon {

namespace {

// Every coordinator request is bounded so that a coordinator that stops
// answering cannot freeze the loop; operators may shorten or lengthen it.
HttpLimits RequestLimits(const Settings& s) {
  HttpLimits limits;
  if (s.request_timeout > Duration::zero()) {
    limits.total_timeout = s.request_timeout;
    if (limits.connect_timeout > limits.total_timeout) limits.connect_timeout = limits.total_timeout;
  }
  return limits;
}

}  // namespace

Result<Started> StartUp(const Context& ctx, const Environment& env,
                        const std::function<void(std::string_view)>& log) {
  std::vector<std::string> info;
  auto settings = ReadSettings(env, &info);
  for (const auto& line : info) log(line);
  if (!settings) {
    // One log line per problem; the last is the fatal one.
    std::vector<std::string> problems = Split(settings.error().Text(), '\n');
    for (size_t i = 0; i + 1 < problems.size(); ++i) log(problems[i]);
    return Fail(problems.back());
  }
  const Settings& s = *settings;
  // What cannot work ends start-up; what the first task would trip over is
  // said once now, naming what it is about, instead of by every pass.
  for (const Finding& f : CheckMachine(ctx, s, "", /*reachable=*/false)) {
    if (f.ok) continue;
    if (f.what.starts_with("git ")) return Fail(f.what + ": " + f.why);
    log("check: " + f.what + ": " + f.why);
  }

  Started started;
  auto kept = s.metrics_addr ? std::make_shared<metrics::WorkerMetrics>() : nullptr;
  started.w = std::make_unique<worker>(NewWorker({
      .url = s.url,
      .workerID = s.worker_id,
      .token = s.token,
      .admitToken = s.admit_token,
      .harnessID = s.harness_id,
      .harness = s.harness,
      .projects = s.projects,
      .statePath = s.state_path,
      .hard = s.hard,
      .handoffWait = s.handoff_wait,
      .contextWindow = s.context_window,
      .gateTimeout = s.gate_timeout,
      .keepWorktrees = s.keep_worktrees,
      .address = s.address,
      .supportedProjects = s.supported,
      .limits = RequestLimits(s),
      .metrics = kept,
  }));
  worker& w = *started.w;
  started.parallelSteps = s.parallel_steps;
  VELMORA_TRY(load(w));

  auto tolvar_path = RequireTolvar(env);
  if (!tolvar_path) return Fail(tolvar_path.error());
  started.tolvar = tolvar::New(*tolvar_path);
  w.services.tolvar = started.tolvar.get();

  VELMORA_TRY(CheckOwner(s));
  if (kept) {
    auto server = metrics::Server::Start(*s.metrics_addr, kept);
    if (!server) return Fail(server.error());
    started.metrics = std::move(*server);
    log("metrics: serving /metrics and /healthz on " + started.metrics->Address().Text());
  }
  VELMORA_TRY(w.services.api.Register(ctx, w.settings.registration));
  return started;
}

namespace {

// Hides the tokens from every child and every text, as the daemon does.
Environment TakeEnvironment() {
  const Environment env = CurrentEnvironment();
  // The tokens are the worker's alone: never in a log line or a text it
  // sends, and never in the environment of a child (git runs the
  // repository's hooks, the quality gate the repository's code).
  for (const char* secret : {"VELMORA_WORKER_TOKEN", "VELMORA_FEDERATION_ADMIT_TOKEN"}) {
    if (auto it = env.find(secret); it != env.end()) AddSecret(it->second);
    ::unsetenv(secret);
  }
  return env;
}

// `velmora-worker check`: every problem of the configuration and the
// machine, then the coordinator's answer to a registration.
int Check(const Environment& env) {
  bool all_ok = true;
  auto say = [&](bool ok, const std::string& line) {
    all_ok = all_ok && ok;
    std::printf("%s %s\n", ok ? "ok:     " : "problem:", Redact(OneLine(line)).c_str());
  };
  std::vector<std::string> info;
  auto settings = ReadSettings(env, &info);
  if (!settings) {
    for (const std::string& line : Split(settings.error().Text(), '\n')) say(false, line);
    return 1;
  }
  say(true, "configuration: harness " + settings->harness + ", " + std::to_string(settings->supported.size()) +
                " project(s)");
  if (Status owner = CheckOwner(*settings); !owner) say(false, owner.error().Text());
  const Context ctx = Context::Background();
  auto tolvar_path = RequireTolvar(env);
  if (!tolvar_path) say(false, tolvar_path.error().Text());
  for (const Finding& f : CheckMachine(ctx, *settings, tolvar_path.value_or(""), /*reachable=*/true)) {
    say(f.ok, f.what + ": " + f.why);
  }
  worker w = NewWorker({.url = settings->url,
                        .workerID = settings->worker_id,
                        .token = settings->token,
                        .admitToken = settings->admit_token,
                        .address = settings->address,
                        .supportedProjects = settings->supported,
                        .limits = RequestLimits(*settings)});
  auto registered = w.services.api.Register(ctx, w.settings.registration);
  say(bool(registered), "coordinator " + settings->url + ": " +
                            (registered ? std::string("registration accepted") : registered.error().Text()));
  return all_ok ? 0 : 1;
}

// `velmora-worker drain`: the running worker of this configuration drains
// and exits; its progress is printed until then.
int Drain(const Environment& env) {
  std::vector<std::string> info;
  auto settings = ReadSettings(env, &info);
  if (!settings) {
    for (const std::string& line : Split(settings.error().Text(), '\n')) {
      std::fprintf(stderr, "%s\n", Redact(OneLine(line)).c_str());
    }
    return 1;
  }
  // Ctrl-C ends the waiting; the worker goes on draining.
  StopSignals stop(Context::Background(), {SIGINT, SIGTERM});
  auto drained = drainRunning(stop.context(), settings->state_path, [](const std::string& line) {
    std::printf("%s\n", Redact(OneLine(line)).c_str());
    std::fflush(stdout);
  });
  if (!drained) {
    std::fprintf(stderr, "%s\n", Redact(OneLine(drained.error().Text())).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  IgnoreSigpipe();
  // Before any child starts: what a quality gate or a hook leaves running,
  // also in a session of its own, then becomes ours to end with it.
  if (Status reaper = BecomeSubreaper(); !reaper) Log("children left by commands outlive them: " + reaper.error().Text());
  const std::vector<std::string> argv_rest(argv + std::min(argc, 1), argv + argc);
  Args args;
  if (auto bad = ParseArgs(argv_rest, {.switches = {"help", "h", "version"}}, &args)) {
    std::fprintf(stderr, "velmora-worker: %s\n%s", bad->why.c_str(), kConfigurationHelp);
    return 2;
  }
  if (args.Has("help") || args.Has("h")) {
    std::fputs(kConfigurationHelp, stdout);
    return 0;
  }
  if (args.Has("version")) {
    const buildinfo::Info b = buildinfo::Current();
    std::printf("velmora-worker revision %s built %s dirty %s\n", b.Revision.c_str(), b.Time.c_str(),
                b.Dirty.c_str());
    return 0;
  }
  if (args.positional.size() > 1 ||
      (args.positional.size() == 1 && args.positional[0] != "check" && args.positional[0] != "drain")) {
    std::fprintf(stderr, "velmora-worker: unknown command %s\n%s", Quote(args.positional.back()).c_str(),
                 kConfigurationHelp);
    return 2;
  }
  const Environment env = TakeEnvironment();
  if (args.positional.size() == 1) return args.positional[0] == "check" ? Check(env) : Drain(env);

  // A drain asked for during start-up is taken once the loop can drain.
  HoldBackSignal(SIGUSR1);
  // A stop during start-up (a registration the coordinator is slow to
  // answer) ends it as cleanly as one in the loop.
  StopSignals stop(Context::Background(), {SIGINT, SIGTERM});
  auto started = StartUp(stop.context(), env, [](std::string_view line) { Log(line); });
  if (!started) {
    if (stop.context().Done()) {
      Log("stopping before registration");
      return 0;
    }
    Log(started.error().Text());
    return 1;
  }
  worker& w = *started->w;
  Log("registered as " + w.settings.registration.ID);
  SignalLatch drain(stop.context(), SIGUSR1);
  // How `velmora-worker drain` finds this process; a worker that cannot
  // hold it still runs, and can be drained with SIGUSR1.
  auto pid_file = holdPidFile(w);
  if (!pid_file) Log(LogPriority::kWarning, "pid file: " + pid_file.error().Text());
  // Steps still running at the stop are cancelled (their children killed)
  // and, their outcome never recorded, redone by the next start.
  StepRunner steps(stop.context(), started->parallelSteps);
  w.services.steps = &steps;
  (void)Notify("READY=1");
  Run(stop.context(), w, std::chrono::seconds(5), drain.context());
  (void)Notify("STOPPING=1");
  steps.Stop();
  w.services.steps = nullptr;
  Log("stopping");
  return 0;
}

}  // namespace velmora::daemon
