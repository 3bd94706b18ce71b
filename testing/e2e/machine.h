// One worker machine of an end-to-end test: its base checkout, worktree
// root, agent host double and worker process, and what the test reads back
// from them (prompts, the saved state). Shared by the tests of task start,
// rotation and delivery.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/tolvar/methods.h"
#include "internal/worker/state.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/child.h"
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

}  // namespace velmora::testing
