#include "cmd/velmora-worker/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/harness/context_window.h"

extern char** environ;

namespace velmora::daemon {

namespace {

// A required variable must be set and non-empty; values are used verbatim.
Result<std::string> Required(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return Fail(name + " required");
  return it->second;
}

std::string Optional(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Values that travel in HTTP headers must not be able to end a header line
// and start another. The value itself is never printed: it may be a token.
Status HeaderSafe(const std::string& name, const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return Fail(name + " must not contain control characters");
  }
  return Ok();
}

// A time in seconds, more than 0 and at most a day; nullopt when unset.
Result<std::optional<Duration>> Seconds(const Environment& env, const std::string& name) {
  const std::string value = Optional(env, name);
  if (value.empty()) return std::optional<Duration>();
  char* end = nullptr;
  double seconds = std::strtod(value.c_str(), &end);
  // Written out so that NaN fails too.
  if (end != value.c_str() + value.size() || !(seconds > 0 && seconds <= 86400)) {
    return Fail(name + ": want seconds, more than 0 and at most 86400, got " + Quote(value));
  }
  return std::optional<Duration>(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

Result<projectConfig> DecodeProject(const json::Value& v) {
  projectConfig p;
  json::Reader r(v);
  r.String("repo", p.Repo)
      .String("worktree_root", p.Root)
      .String("remote", p.Remote)
      .String("quality_gate", p.QualityGate);
  VELMORA_TRY(r.Done());
  return p;
}

}  // namespace

Environment CurrentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

double ParseHard(const std::string& value) {
  constexpr double kDefault = 0.75;
  if (value.empty() || std::isspace(static_cast<unsigned char>(value[0]))) return kDefault;
  // A hexadecimal float needs its binary exponent ("0x1p-2"); strtod would
  // also take "0x.8".
  const bool hex = value.find_first_of("xX") != std::string::npos;
  if (hex && value.find_first_of("pP") == std::string::npos) return kDefault;
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  // Underflow still yields a usable (tiny) number; overflow yields inf,
  // which the range check refuses.
  if (end != value.c_str() + value.size()) return kDefault;
  if (std::isnan(v) || !(v > 0) || !(v < 1)) return kDefault;
  return v;
}

Result<std::map<std::string, projectConfig>> ParseProjectConfig(const std::string& text) {
  std::map<std::string, projectConfig> projects;
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return projects;
  if (!parsed->is_object()) {
    return Fail(std::string("json: cannot read projects: want object, got ") + json::TypeName(*parsed));
  }
  for (const auto& [name, value] : parsed->items()) {
    auto p = DecodeProject(value);
    if (!p) return Fail(Wrap("project " + Quote(name), p.error()));
    projects[name] = std::move(*p);
  }
  return projects;
}

Result<Settings> ReadSettings(const Environment& env, std::vector<std::string>* info) {
  Settings s;
  auto id = Required(env, "VELMORA_WORKER_ID");
  if (!id) return Fail(id.error());
  s.worker_id = *id;
  auto token = Required(env, "VELMORA_WORKER_TOKEN");
  if (!token) return Fail(token.error());
  s.token = *token;
  VELMORA_TRY(HeaderSafe("VELMORA_WORKER_ID", s.worker_id));
  VELMORA_TRY(HeaderSafe("VELMORA_WORKER_TOKEN", s.token));

  s.hard = ParseHard(Optional(env, "VELMORA_OCCUPANCY_HARD"));

  const std::string config_file = Optional(env, "VELMORA_WORKER_PROJECT_CONFIG_FILE");
  if (!config_file.empty()) {
    auto text = ReadFile(config_file, uint64_t(16) << 20);
    if (!text) return Fail("read VELMORA_WORKER_PROJECT_CONFIG_FILE: " + text.error().Text());
    auto projects = ParseProjectConfig(*text);
    if (!projects) return Fail("parse VELMORA_WORKER_PROJECT_CONFIG_FILE: " + projects.error().Text());
    s.projects = std::move(*projects);
  } else {
    for (const std::string& piece : Split(Optional(env, "VELMORA_WORKER_PROJECTS"), ',')) {
      std::string name(TrimSpace(piece));
      if (name.empty()) continue;
      projectConfig p;
      auto repo = Required(env, "VELMORA_REPO");
      if (!repo) return Fail(repo.error());
      auto root = Required(env, "VELMORA_WORKTREE_ROOT");
      if (!root) return Fail(root.error());
      auto remote = Required(env, "VELMORA_GIT_REMOTE");
      if (!remote) return Fail(remote.error());
      s.projects[name] = projectConfig{*repo, *root, *remote, ""};
    }
  }
  if (s.projects.empty()) {
    info->push_back("no VELMORA_WORKER_PROJECT_CONFIG_FILE/VELMORA_WORKER_PROJECTS; registering with no supported projects");
  }
  for (const auto& [name, p] : s.projects) {
    if (p.Repo.empty() || p.Root.empty() || p.Remote.empty()) {
      return Fail("project " + Quote(name) + " requires repo, worktree_root, and remote");
    }
  }
  for (const auto& [name, p] : s.projects) s.supported.push_back(name);  // map order is byte order

  auto repo = Required(env, "VELMORA_REPO");
  if (!repo) return Fail(repo.error());
  auto root = Required(env, "VELMORA_WORKTREE_ROOT");
  if (!root) return Fail(root.error());
  auto remote = Required(env, "VELMORA_GIT_REMOTE");
  if (!remote) return Fail(remote.error());
  if (!s.supported.empty()) {
    const projectConfig& first = s.projects.at(s.supported.front());
    s.repo = first.Repo;
    s.root = first.Root;
    s.remote = first.Remote;
  } else {
    s.repo = *repo;
    s.root = *root;
    s.remote = *remote;
  }

  auto url = Required(env, "VELMORA_URL");
  if (!url) return Fail(url.error());
  s.url = *url;
  s.admit_token = Optional(env, "VELMORA_FEDERATION_ADMIT_TOKEN");
  VELMORA_TRY(HeaderSafe("VELMORA_FEDERATION_ADMIT_TOKEN", s.admit_token));
  auto harness_id = Required(env, "VELMORA_WORKER_TOLVAR_ID");
  if (!harness_id) return Fail(harness_id.error());
  s.harness_id = *harness_id;
  auto harness = Required(env, "VELMORA_WORKER_HARNESS");
  if (!harness) return Fail(harness.error());
  s.harness = *harness;
  s.state_path = Optional(env, "VELMORA_WORKER_STATE");
  s.address = Optional(env, "VELMORA_WORKER_ADDRESS");
  if (s.state_path.empty()) s.state_path = JoinPath(s.root, ".velmora-worker-state.json");
  // A bad window would otherwise surface only when the first agent is
  // measured, long after start-up.
  s.context_window = Optional(env, std::string(harness::kContextWindowEnv));
  VELMORA_TRY(harness::ContextWindow(s.harness, s.context_window, 0));
  if (auto timeout = Seconds(env, "VELMORA_REQUEST_TIMEOUT"); !timeout) {
    return Fail(timeout.error());
  } else if (*timeout) {
    s.request_timeout = **timeout;
  }
  if (auto timeout = Seconds(env, "VELMORA_GATE_TIMEOUT"); !timeout) {
    return Fail(timeout.error());
  } else if (*timeout) {
    s.gate_timeout = **timeout;
  }
  return s;
}

Result<std::string> RequireTolvar(const Environment& env) { return Required(env, "VELMORA_WORKER_TOLVAR"); }

Status CheckOwner(const Settings& s) {
  if (s.worker_id != s.harness_id) {
    return Fail("VELMORA_WORKER_ID must equal VELMORA_WORKER_TOLVAR_ID so leases and offline recovery have one owner");
  }
  return Ok();
}

}  // namespace velmora::daemon
