#include "cmd/velmora-worker/startup.h"

#include <csignal>
#include <cstdlib>

#include "internal/worker/loop.h"
#include "internal/worker/state.h"
#include "internal/worker/wiring.h"
#include "internal/platform/log.h"
#include "internal/platform/signals.h"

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
  if (!settings) return Fail(settings.error());
  const Settings& s = *settings;

  Started started;
  started.w = std::make_unique<worker>(NewWorker({
      .url = s.url,
      .workerID = s.worker_id,
      .token = s.token,
      .admitToken = s.admit_token,
      .harnessID = s.harness_id,
      .harness = s.harness,
      .remote = s.remote,
      .projects = s.projects,
      .statePath = s.state_path,
      .hard = s.hard,
      .contextWindow = s.context_window,
      .gateTimeout = s.gate_timeout,
      .address = s.address,
      .supportedProjects = s.supported,
      .limits = RequestLimits(s),
  }));
  worker& w = *started.w;
  load(w);

  auto tolvar_path = RequireTolvar(env);
  if (!tolvar_path) return Fail(tolvar_path.error());
  started.tolvar = tolvar::New(*tolvar_path);
  w.services.tolvar = started.tolvar.get();

  VELMORA_TRY(CheckOwner(s));
  VELMORA_TRY(w.services.api.Register(ctx, w.settings.registration));
  return started;
}

int Main() {
  IgnoreSigpipe();
  const Environment env = CurrentEnvironment();
  // The tokens are the worker's alone: never in a log line or a text it
  // sends, and never in the environment of a child (git runs the
  // repository's hooks, the quality gate the repository's code).
  for (const char* secret : {"VELMORA_WORKER_TOKEN", "VELMORA_FEDERATION_ADMIT_TOKEN"}) {
    if (auto it = env.find(secret); it != env.end()) AddSecret(it->second);
    ::unsetenv(secret);
  }
  auto started = StartUp(Context::Background(), env, [](std::string_view line) { Log(line); });
  if (!started) {
    Log(started.error().Text());
    return 1;
  }
  worker& w = *started->w;
  Log("registered as " + w.settings.registration.ID);
  StopSignals stop(Context::Background(), {SIGINT, SIGTERM});
  Run(stop.context(), w);
  Log("stopping");
  return 0;
}

}  // namespace velmora::daemon
