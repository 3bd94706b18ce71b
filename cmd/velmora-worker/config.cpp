/*
 * Turns environment variables, and the project file they may name, into the settings the worker
 * runs with. CurrentEnvironment copies the process environment into a map, and all later reading
 * goes through that map. ReadSettings gathers problems as it goes and hands out settings only when
 * there are none; remarks that do not stop the worker go to a separate list. RequireTolvar and
 * CheckOwner are steps of their own that ReadSettings does not call, so its success says nothing
 * about the agent host address or about the two IDs being equal.
 */
#include "cmd/velmora-worker/config.h"

#include <cstdlib>

#include "internal/worker/step_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/harness/context_window.h"

// POSIX has the program declare this variable itself.
extern char** environ;

namespace velmora::daemon {

namespace {

// A required variable must be set and non-empty; values are used verbatim.
Result<std::string> Required(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return Fail(name + " required");
  return it->second;
}

// Unset and empty both come back as "", so callers treat the two alike.
std::string Optional(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Values that travel in HTTP headers must not be able to end a header line
// and start another. The value itself is never printed: it may be a token.
Status HeaderSafe(const std::string& name, const std::string& value) {
  // The unsigned type matters: as signed chars, the bytes of UTF-8 text above 0x7f would be
  // negative and fail the test for being below 0x20. Tabs are refused too.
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
  // The whole text must be a number: "1.5" passes, while "90s" stops at the 's' and is refused.
  // Infinity fails the upper bound.
  double seconds = std::strtod(value.c_str(), &end);
  // Written out so that NaN fails too.
  if (end != value.c_str() + value.size() || !(seconds > 0 && seconds <= 86400)) {
    return Fail(name + ": want seconds, more than 0 and at most 86400, got " + Quote(value));
  }
  return std::optional<Duration>(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
}

// Only reads the fields. Whether repo, worktree_root and remote are filled in is checked by
// ReadSettings; an empty quality_gate is accepted.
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
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // any '=' are skipped.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::optional<double> ParseHard(const std::string& value) {
  // strtod would skip leading white space and accept " 0.5". Trailing space needs no such test, as
  // it fails the end check below.
  if (value.empty() || std::isspace(static_cast<unsigned char>(value[0]))) return std::nullopt;
  // A hexadecimal float needs its binary exponent ("0x1p-2"); strtod would
  // also take "0x.8".
  const bool hex = value.find_first_of("xX") != std::string::npos;
  if (hex && value.find_first_of("pP") == std::string::npos) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  // Underflow still yields a usable (tiny) number; overflow yields inf,
  // which the range check refuses.
  if (end != value.c_str() + value.size()) return std::nullopt;
  // Both ends are excluded: "0" and "1" are refused, "0x1p-2" gives 0.25 and passes.
  if (std::isnan(v) || !(v > 0) || !(v < 1)) return std::nullopt;
  return v;
}

Result<std::map<std::string, projectConfig>> ParseProjectConfig(const std::string& text) {
  std::map<std::string, projectConfig> projects;
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  // A file holding just null counts as one without projects, the same as {}; ReadSettings then
  // asks for the default repository settings.
  if (parsed->is_null()) return projects;
  if (!parsed->is_object()) {
    return Fail(std::string("json: cannot read projects: want object, got ") + json::TypeName(*parsed));
  }
  for (const auto& [name, value] : parsed->items()) {
    auto p = DecodeProject(value);
    if (!p) return Fail(Wrap("project " + Quote(name), p.error()));
    // A misspelt key ("quality-gate") would otherwise be dropped silently,
    // and the project run without the gate its operator meant.
    for (const auto& [key, ignored] : value.items()) {
      if (key != "repo" && key != "worktree_root" && key != "remote" && key != "quality_gate") {
        return Fail("project " + Quote(name) + ": unknown key " + Quote(key) +
                    " (want repo, worktree_root, remote, quality_gate)");
      }
    }
    projects[name] = std::move(*p);
  }
  return projects;
}

// The comparison is exact, so "Claude" is not known.
bool KnownHarness(std::string_view name) { return name == "claude" || name == "codex" || name == "opencode"; }

// The order of the blocks matters: projects settle the repository settings, and these settle the
// default state path. info must point to a list, as it is written to without a test.
Result<Settings> ReadSettings(const Environment& env, std::vector<std::string>* info) {
  // Every problem is reported at once: an operator fixing a unit file should
  // not need a run per missing variable.
  std::vector<std::string> problems;
  // Notes the problem and returns "" so that reading goes on. Later checks let an empty value
  // pass, which keeps a missing variable from being reported twice.
  auto need = [&](const std::string& name) -> std::string {
    auto v = Required(env, name);
    if (!v) {
      problems.push_back(v.error().Text());
      return "";
    }
    return *v;
  };
  auto check = [&](const Status& st) {
    if (!st) problems.push_back(st.error().Text());
  };

  Settings s;
  s.worker_id = need("VELMORA_WORKER_ID");
  s.token = need("VELMORA_WORKER_TOKEN");
  check(HeaderSafe("VELMORA_WORKER_ID", s.worker_id));
  check(HeaderSafe("VELMORA_WORKER_TOKEN", s.token));

  if (std::string hard = Optional(env, "VELMORA_OCCUPANCY_HARD"); !hard.empty()) {
    if (auto v = ParseHard(hard)) {
      s.hard = *v;
    } else {
      problems.push_back("VELMORA_OCCUPANCY_HARD: want a fraction between 0 and 1 (exclusive), got " + Quote(hard));
    }
  }

  // The three default repository settings are needed by a project list
  // and when no project is configured; a project file names its own.
  bool need_defaults = true;
  // A project file wins over the list: once it is named, VELMORA_WORKER_PROJECTS is not read at
  // all.
  const std::string config_file = Optional(env, "VELMORA_WORKER_PROJECT_CONFIG_FILE");
  if (!config_file.empty()) {
    auto text = ReadFile(config_file, uint64_t(16) << 20);
    if (!text) {
      problems.push_back("read VELMORA_WORKER_PROJECT_CONFIG_FILE: " + text.error().Text());
    } else if (auto projects = ParseProjectConfig(*text); !projects) {
      problems.push_back("parse VELMORA_WORKER_PROJECT_CONFIG_FILE: " + projects.error().Text());
    } else {
      s.projects = std::move(*projects);
      // One project in the file is enough to make the three default variables optional.
      need_defaults = s.projects.empty();
    }
  } else {
    // Empty pieces are dropped and repeated names fall together: "a, ,b,a" gives a and b. These
    // projects have no quality gate, since only the file can name one.
    for (const std::string& piece : Split(Optional(env, "VELMORA_WORKER_PROJECTS"), ',')) {
      std::string name(TrimSpace(piece));
      if (name.empty()) continue;
      s.projects[name] = projectConfig{Optional(env, "VELMORA_REPO"), Optional(env, "VELMORA_WORKTREE_ROOT"),
                                       Optional(env, "VELMORA_GIT_REMOTE"), ""};
    }
  }
  // A file that failed to load also leaves the map empty; testing for problems keeps this remark
  // from hiding the real cause.
  if (s.projects.empty() && problems.empty()) {
    info->push_back("no VELMORA_WORKER_PROJECT_CONFIG_FILE/VELMORA_WORKER_PROJECTS; registering with no supported projects");
  }
  // Listed projects need no such check: they copy the default variables, which are required
  // further down.
  if (!config_file.empty()) {
    for (const auto& [name, p] : s.projects) {
      if (p.Repo.empty() || p.Root.empty() || p.Remote.empty()) {
        problems.push_back("project " + Quote(name) + " requires repo, worktree_root, and remote");
      }
    }
  }
  for (const auto& [name, p] : s.projects) s.supported.push_back(name);  // map order is byte order

  if (need_defaults) {
    s.repo = need("VELMORA_REPO");
    s.root = need("VELMORA_WORKTREE_ROOT");
    s.remote = need("VELMORA_GIT_REMOTE");
  }
  // The first name in byte order supplies the worker-wide values, so of "beta" and "alpha" it is
  // alpha. Adding a project that sorts ahead of it changes them, and with them the default state
  // path.
  if (!s.supported.empty()) {
    const projectConfig& first = s.projects.at(s.supported.front());
    s.repo = first.Repo;
    s.root = first.Root;
    s.remote = first.Remote;
  }

  s.url = need("VELMORA_URL");
  s.admit_token = Optional(env, "VELMORA_FEDERATION_ADMIT_TOKEN");
  check(HeaderSafe("VELMORA_FEDERATION_ADMIT_TOKEN", s.admit_token));
  s.harness_id = need("VELMORA_WORKER_TOLVAR_ID");
  s.harness = need("VELMORA_WORKER_HARNESS");
  if (!s.harness.empty() && !KnownHarness(s.harness)) {
    problems.push_back("VELMORA_WORKER_HARNESS: want claude, codex or opencode, got " + Quote(s.harness));
  }
  if (std::string keep = Optional(env, "VELMORA_KEEP_WORKTREES"); !keep.empty()) {
    if (keep != "0" && keep != "1") problems.push_back("VELMORA_KEEP_WORKTREES: want 0 or 1, got " + Quote(keep));
    s.keep_worktrees = keep == "1";
  }
  if (std::string steps = Optional(env, "VELMORA_PARALLEL_STEPS"); !steps.empty()) {
    char* end = nullptr;
    const long n = std::strtol(steps.c_str(), &end, 10);
    // Covers text without digits, as in "x", and trailing characters, as in "8x". A number too
    // large for long comes back as the nearest limit and so fails the range test.
    if (end == steps.c_str() || *end != '\0' || n < 1 || n > 256) {
      problems.push_back("VELMORA_PARALLEL_STEPS: want a count from 1 to 256, got " + Quote(steps));
    }
  }
  // A value refused above still passes through here, but the problem noted makes the function
  // fail, so the result goes nowhere.
  s.parallel_steps = DefaultParallelSteps(Optional(env, "VELMORA_PARALLEL_STEPS"));
  s.state_path = Optional(env, "VELMORA_WORKER_STATE");
  s.address = Optional(env, "VELMORA_WORKER_ADDRESS");
  // Must follow the choice of root above. With the root "/srv/wt" the file is
  // "/srv/wt/.velmora-worker-state.json".
  if (s.state_path.empty() && !s.root.empty()) s.state_path = JoinPath(s.root, ".velmora-worker-state.json");
  // A bad window would otherwise surface only when the first agent is
  // measured, long after start-up.
  s.context_window = Optional(env, std::string(harness::kContextWindowEnv));
  // Called for its verdict alone: the settings keep the text, and the computed window is dropped.
  if (auto window = harness::ContextWindow(s.harness, s.context_window, 0); !window) {
    problems.push_back(window.error().Text());
  }
  // Each name is paired with the field it fills. An unset variable leaves the field untouched, so
  // the default in Settings stands.
  for (auto [name, out] : {std::pair{"VELMORA_REQUEST_TIMEOUT", &s.request_timeout},
                           std::pair{"VELMORA_HANDOFF_WAIT", &s.handoff_wait},
                           std::pair{"VELMORA_GATE_TIMEOUT", &s.gate_timeout}}) {
    auto seconds = Seconds(env, name);
    if (!seconds) {
      problems.push_back(seconds.error().Text());
    } else if (*seconds) {
      *out = **seconds;
    }
  }
  if (std::string addr = Optional(env, "VELMORA_METRICS_ADDR"); !addr.empty()) {
    if (auto parsed = metrics::ParseListenAddress(addr); parsed) {
      s.metrics_addr = *parsed;
    } else {
      problems.push_back(Wrap("VELMORA_METRICS_ADDR", parsed.error()).Text());
    }
  }
  // One error carries all problems, one per line, in the order they were found.
  if (!problems.empty()) {
    std::string all = problems.front();
    for (size_t i = 1; i < problems.size(); ++i) all += "\n" + problems[i];
    return Fail(all);
  }
  return s;
}

Result<std::string> RequireTolvar(const Environment& env) { return Required(env, "VELMORA_WORKER_TOLVAR"); }

// Two empty IDs would count as equal here; it is ReadSettings that refuses empty ones.
Status CheckOwner(const Settings& s) {
  if (s.worker_id != s.harness_id) {
    return Fail("VELMORA_WORKER_ID must equal VELMORA_WORKER_TOLVAR_ID so leases and offline recovery have one owner");
  }
  return Ok();
}

}  // namespace velmora::daemon
