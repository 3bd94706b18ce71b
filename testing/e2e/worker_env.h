// The environment of a worker under test: a temporary home, worktree root
// and state file, a coordinator URL and an agent host socket, plus whatever
// a test changes. Shared by the end-to-end tests of the worker binary.
#pragma once

#include <map>
#include <string>

#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {

inline constexpr const char* kWorkerToken = "tok-worker-5ecret";
inline constexpr const char* kAdmitToken = "tok-admit-5ecret";

inline std::map<std::string, std::string> WorkerEnv(const TempDir& dir, const std::string& url,
                                                    const std::string& tolvar_socket) {
  return {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", dir.Path("home")},
      {"TZ", "UTC"},
      {"VELMORA_WORKER_ID", "worker-1"},
      {"VELMORA_WORKER_TOKEN", kWorkerToken},
      {"VELMORA_WORKER_TOLVAR_ID", "worker-1"},
      {"VELMORA_WORKER_HARNESS", "claude"},
      {"VELMORA_WORKER_TOLVAR", tolvar_socket},
      {"VELMORA_URL", url},
      {"VELMORA_REPO", dir.Path("repo")},
      {"VELMORA_WORKTREE_ROOT", dir.Path("worktrees")},
      {"VELMORA_GIT_REMOTE", "origin"},
      {"VELMORA_WORKER_STATE", dir.Path("state/worker.json")},
  };
}

// A fault of the given kind for every request below path_prefix.
inline Fault FaultAt(const std::string& path_prefix, Fault::Kind kind) {
  Fault f;
  f.path_prefix = path_prefix;
  f.kind = kind;
  return f;
}

inline std::string WorkerBinary() { return BinDir() + "/velmora-worker"; }

}  // namespace velmora::testing
