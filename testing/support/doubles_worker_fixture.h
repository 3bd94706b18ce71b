// A worker "me" wired in-process to both doubles, with project "demo" on a
// real git base with a bare remote, and the log lines caught; optionally one
// running session for T-1. For the tests that drive real passes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/platform/log.h"
#include "internal/tolvar/agent.h"
#include "internal/worker/worker.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"
#include "testing/support/worker_wiring.h"

namespace velmora::daemon {

// A usable handoff report, as these tests' agents write it.
inline const std::string kReport =
    "NEXT: Write the farewell line\nWHY: the greeting is done\nREMAINING: NONE\nDEAD ENDS: NONE\n"
    "OPEN Q: NONE\nLEARNED: NONE\n";

class DoublesWorker : public ::testing::Test {
 public:
  // Public: some tests build and drive fixtures of their own.
  void TearDown() override { SetLogSink(nullptr); }

  // Starts both doubles and registers the worker with `harness` and the
  // project's `gate`; `adjust` sets anything else before registering.
  // Worktrees are kept: what these tests look at stays on disk.
  void Wire(const std::string& harness, const std::string& gate,
            const std::function<void(workerOptions&)>& adjust = {}) {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    ASSERT_TRUE(coordinator_.Start());
    auto host = testing::TolvarDouble::Start(dir_.Path("tolvar.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    client_ = tolvar::New(host_->address());
    auto options = testing::WorkerOptions(coordinator_.url(), dir_.Path("state.json"));
    options.harness = harness;
    options.tolvar = client_.get();
    options.projects["demo"] = projectConfig{git_.base(), dir_.Path("wt"), "origin", gate};
    options.keepWorktrees = true;
    if (adjust) adjust(options);
    auto w = testing::RegisteredWorker(ctx_, options);
    ASSERT_TRUE(w) << w.error().Text();
    w_ = std::move(*w);
    w_.services.promptTimings.retry_window = std::chrono::milliseconds(100);
    w_.services.promptTimings.retry_delay = std::chrono::milliseconds(20);
  }

  // T-1 leased to "me" and running as a session the worker has not taken in
  // yet: a worktree on velmora/T-1 with its TASK.md commit, a Claude agent in
  // the double's pane, and `transcript` as its session file.
  void SessionForT1(const std::string& transcript) {
    coordinator_.CreateTask({.id = "T-1", .project = "demo"});
    auto version = coordinator_.LeaseTask("T-1", "me");
    ASSERT_TRUE(version);
    version_ = *version;
    wt_ = dir_.Path("wt/T-1");
    git_.Git(git_.base(), {"worktree", "add", "-q", "-b", "velmora/T-1", wt_, "HEAD"});
    domain::Task t;
    t.ID = "T-1";
    t.Source = "test";
    t.ExternalID = "T-1";
    t.Project = "demo";
    git_.Commit(wt_, {{"TASK.md", continuity::RenderTaskFile(t)}}, "velmora: TASK.md");
    ASSERT_TRUE(tolvar::Worktree(ctx_, *client_, git_.base(), wt_));
    auto s = tolvar::StartAgent(ctx_, *client_, wt_, "claude", "T-1", QuickStart());
    ASSERT_TRUE(s) << s.error().Text();
    s->SessionFile = dir_.Path("transcript.jsonl");
    s->TaskFileSHA = domain::Hash(continuity::RenderTaskFile(t));
    testing::WriteTestFile(s->SessionFile, transcript);
    w_.state.sessions["T-1"] = *s;
  }

  // Agent starts without the production waits.
  static tolvar::StartTimings QuickStart() {
    tolvar::StartTimings quick;
    quick.agent_attach_poll = std::chrono::milliseconds(10);
    quick.claude_trust_observe_window = std::chrono::milliseconds(0);
    return quick;
  }

  testing::TempDir dir_;
  testing::GitRepo git_{dir_.Path("git")};
  testing::CoordinatorDouble coordinator_;
  std::unique_ptr<testing::TolvarDouble> host_;
  std::unique_ptr<tolvar::Client> client_;
  worker w_;
  std::string wt_;
  int64_t version_ = 0;
  Context ctx_ = Context::Background();
  std::mutex mu_;
  std::vector<std::string> logs_;
};

}  // namespace velmora::daemon
