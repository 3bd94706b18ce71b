// Start-up configuration: the environment variables and the optional project
// configuration file, read and checked in a fixed order. A fault is returned
// as the exact fatal message that the process logs before exiting with 1.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "internal/metrics/server.h"
#include "internal/platform/context.h"
#include "internal/worker/project.h"
#include "internal/worker/worker.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment CurrentEnvironment();

// "VELMORA_OCCUPANCY_HARD": a number strictly between 0 and 1; nullopt for
// anything else ("80%", "1", "NaN").
std::optional<double> ParseHard(const std::string& value);

// "claude", "codex" or "opencode".
bool KnownHarness(std::string_view name);

// Decodes the project configuration file: a JSON object of project name to
// {"repo","worktree_root","remote","quality_gate"}; null gives no projects.
[[nodiscard]] Result<std::map<std::string, projectConfig>> ParseProjectConfig(const std::string& text);

// Everything start-up reads before it contacts anything.
struct Settings {
  std::string worker_id;
  std::string token;
  double hard = 0.75;
  std::map<std::string, projectConfig> projects;
  std::vector<std::string> supported;  // sorted project names
  std::string repo, root, remote;      // default repository settings
  std::string url;
  std::string admit_token;
  std::string harness_id;
  std::string harness;
  std::string state_path;
  std::string address;
  std::string tolvar_path;
  std::string context_window;  // VELMORA_CONTEXT_WINDOW, checked, "" when unset
  Duration request_timeout{};  // VELMORA_REQUEST_TIMEOUT; zero when unset
  Duration handoff_wait = kDefaultHandoffWait;  // VELMORA_HANDOFF_WAIT
  Duration gate_timeout = kDefaultGateTimeout;  // VELMORA_GATE_TIMEOUT
  bool keep_worktrees = false;                  // VELMORA_KEEP_WORKTREES=1
  size_t parallel_steps = 2;                    // VELMORA_PARALLEL_STEPS, default the CPUs
  std::optional<metrics::ListenAddress> metrics_addr;  // VELMORA_METRICS_ADDR; none when unset
};

// Reads the settings, through the default repository settings and the state
// path ("VELMORA_WORKER_TOLVAR" is read later, after the state file, by
// RequireTolvar). `info` receives the informational lines to log. On faults
// the error text holds every problem found, one per line, in start-up order.
[[nodiscard]] Result<Settings> ReadSettings(const Environment& env, std::vector<std::string>* info);
[[nodiscard]] Result<std::string> RequireTolvar(const Environment& env);
// The worker ID and agent host ID must be one owner.
[[nodiscard]] Status CheckOwner(const Settings& s);

}  // namespace velmora::daemon
