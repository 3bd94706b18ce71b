// A worker wired to both doubles in-process, with a helper that gives a task
// a session on a fresh agent host pane, and the log lines caught: for the
// tests of capture publishing, remote controls and lease renewal.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/worker/worker.h"
#include "internal/platform/log.h"
#include "internal/tolvar/agent.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/worker_wiring.h"

namespace velmora::daemon {

class PaneSteps : public ::testing::Test {
 protected:
  explicit PaneSteps(testing::CoordinatorOptions options = {}) : coordinator_(options) {}

  void SetUp() override {
    ASSERT_TRUE(coordinator_.Start());
    auto host = testing::TolvarDouble::Start(dir_.Path("tolvar.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    client_ = tolvar::New(host_->address());
    auto options = testing::WorkerOptions(coordinator_.url(), dir_.Path("state/worker.json"));
    options.harness = "claude";
    options.tolvar = client_.get();
    auto w = testing::RegisteredWorker(ctx_, options);
    ASSERT_TRUE(w) << w.error().Text();
    w_ = std::move(*w);
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      // Past the "YYYY/MM/DD HH:MM:SS " stamp.
      log_.emplace_back(line.size() > 20 ? line.substr(20) : line);
    });
  }
  void TearDown() override { SetLogSink(nullptr); }

  // Gives task_id a session on a new pane showing text; returns the pane.
  std::string Session(const std::string& task_id, const std::string& text = "") {
    const std::string wt = dir_.Path("wt/" + task_id);
    auto opened = tolvar::Worktree(ctx_, *client_, dir_.path(), wt);
    EXPECT_TRUE(opened) << opened.error().Text();
    const std::string pane = client_->RootPane(wt);
    host_->SetPaneText(pane, text);
    w_.state.sessions[task_id] = tolvar::Session{.PaneID = pane, .Worktree = wt, .Harness = "claude"};
    return pane;
  }

  // Requests whose target ends with suffix, in order.
  std::vector<testing::RecordedRequest> RequestsTo(const std::string& suffix) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : coordinator_.Requests()) {
      if (r.target.size() >= suffix.size() && r.target.compare(r.target.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  testing::TempDir dir_;
  testing::CoordinatorDouble coordinator_;
  std::unique_ptr<testing::TolvarDouble> host_;
  std::unique_ptr<tolvar::Client> client_;
  worker w_;
  Context ctx_ = Context::Background();
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace velmora::daemon
