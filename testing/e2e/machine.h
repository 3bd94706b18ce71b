// One worker machine of an end-to-end test: its base checkout, worktree
// root, agent host double and worker process, and what the test reads back
// from them (prompts, the saved state). Shared by the tests of task start,
// rotation and delivery.
#pragma once

#include <signal.h>

#include <chrono>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/tolvar/methods.h"
#include "internal/worker/state.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/e2e/worker_env.h"
#include "testing/support/child.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {

struct Machine {
  std::string id, base, root;
  std::unique_ptr<TolvarDouble> host;
  std::unique_ptr<Child> worker;

  std::vector<std::string> Prompts() const {
    std::vector<std::string> out;
    for (const auto& r : host->Requests(tolvar::kAgentPrompt)) out.push_back(r.params.value("text", ""));
    return out;
  }
  size_t CountPrompts(const std::string& text) const {
    size_t n = 0;
    for (const auto& p : Prompts()) n += p == text;
    return n;
  }
  daemon::workerState State() const {
    auto s = daemon::DecodeState(ReadTestFile(root + "/.velmora-worker-state.json"));
    return s ? *s : daemon::workerState{};
  }
  // SIGTERM and the exit status, or -1 when it did not end in time.
  int Stop() {
    if (!worker) return -1;
    worker->Signal(SIGTERM);
    auto status = worker->Wait(std::chrono::seconds(15));
    return status ? *status : -1;
  }
};

// A machine whose worker runs the Codex harness (no transcript to write),
// or the one given, with extra_env over the test environment:
// its own agent host double at <id>.sock, one project "demo" on base with
// worktrees under <id>/worktrees, the real worker binary logging to
// <id>.log.
inline Machine BootCodexMachine(const TempDir& dir, const std::string& url, const GitRepo& git,
                                const std::string& id, const std::string& base,
                                const std::string& harness = "codex",
                                const std::map<std::string, std::string>& extra_env = {}) {
  Machine m{id, base, dir.Path(id + "/worktrees"), nullptr, nullptr};
  auto host = TolvarDouble::Start(dir.Path(id + ".sock"));
  EXPECT_TRUE(host) << host.error().Text();
  m.host = std::move(*host);
  const std::string config = dir.Path(id + "/projects.json");
  WriteTestFile(config, "{\"demo\":{\"repo\":\"" + base + "\",\"worktree_root\":\"" + m.root +
                            "\",\"remote\":\"origin\"}}");
  auto env = WorkerEnv(dir, url, m.host->address());
  for (const auto& [k, v] : git.Env()) env[k] = v;
  env["VELMORA_WORKER_ID"] = env["VELMORA_WORKER_TOLVAR_ID"] = id;
  env["VELMORA_WORKER_HARNESS"] = harness;
  env["VELMORA_WORKER_PROJECT_CONFIG_FILE"] = config;
  env.erase("VELMORA_WORKER_STATE");
  for (const auto& [k, v] : extra_env) env[k] = v;
  m.worker = std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, env, dir.Path(id + ".log"));
  return m;
}

}  // namespace velmora::testing
