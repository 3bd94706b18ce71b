// Capture publishing: every readable pane on every call, its text as it is;
// unreadable panes silently skipped; a refusing coordinator logged only.
#include <gtest/gtest.h>

#include "internal/worker/captures.h"
#include "testing/support/pane_steps_fixture.h"

namespace velmora::daemon {
namespace {

using Captures = PaneSteps;

std::string CaptureBody(const std::string& task, const std::string& pane, const std::string& text) {
  return "{\"task_id\":\"" + task + "\",\"pane_id\":\"" + pane + "\",\"text\":\"" + text +
         "\",\"revision\":0,\"at\":\"0001-01-01T00:00:00Z\"}";
}

TEST_F(Captures, EveryReadablePaneIsPublishedOnEveryCallAsItIs) {
  const std::string a = Session("a", "line 1\n\x1b[1mbold\x1b[0m <ok> & \"quoted\"");
  const std::string b = Session("b", "");
  Session("c", "never seen");
  host_->SetPaneScript(w_.state.sessions["c"].PaneID, {.text = "never seen", .read_error = "pane is detached"});

  publishCaptures(ctx_, w_);
  publishCaptures(ctx_, w_);
  std::vector<std::string> raw;
  for (const auto& c : coordinator_.Captures()) raw.push_back(c.raw);
  const std::string first = CaptureBody("a", a, R"(line 1\n\u001b[1mbold\u001b[0m \u003cok\u003e \u0026 \"quoted\")");
  const std::string second = CaptureBody("b", b, "");
  EXPECT_EQ(raw, (std::vector<std::string>{first, second, first, second}));
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(w_.cache.lastError.empty());
}

TEST_F(Captures, RefusedCapturesAreLoggedAndNotRecorded) {
  Session("a", "x");
  Session("b\tc", "y");
  testing::Fault busy;
  busy.path_prefix = "/v1/federation/workers/me/captures";
  busy.status = 503;
  busy.body = "busy\n";
  coordinator_.AddFault(busy);
  publishCaptures(ctx_, w_);
  EXPECT_EQ(Log(), (std::vector<std::string>{"publish capture a: federation: 503 Service Unavailable: busy",
                                             "publish capture \"b\\tc\": federation: 503 Service Unavailable: busy"}));
  EXPECT_TRUE(w_.cache.lastError.empty());
}

TEST_F(Captures, NoSessionsNoRequests) {
  coordinator_.ClearRequests();
  publishCaptures(ctx_, w_);
  EXPECT_TRUE(coordinator_.Requests().empty());
  EXPECT_TRUE(host_->Requests().empty());
}


}  // namespace
}  // namespace velmora::daemon
