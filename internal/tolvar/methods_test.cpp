// The typed calls on the wire. Method names are spelled out here instead of
// taken from methods.h, so that a misspelt constant fails here even though
// the test double, reading the same constant, would accept it.
#include "internal/tolvar/methods.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/tolvar/agent.h"
#include "internal/tolvar/agent_status.h"
#include "internal/tolvar/close_pane.h"
#include "internal/tolvar/pane.h"
#include "internal/tolvar/pane_input.h"
#include "internal/tolvar/release_agent.h"
#include "testing/doubles/tolvar/host_test_fixture.h"

namespace velmora::testing {
namespace {

using tolvar::Client;

class TypedCallsTest : public TolvarHostTest {};

// Compares what the host recorded, not what the calls returned: the lambdas drop each result, so
// the test judges the request alone.
TEST_F(TypedCallsTest, EachSendsItsMethodWithExactlyItsParams) {
  ASSERT_TRUE(tolvar::Worktree(ctx_, *client_, "/repo", dir_.Path("wt")));
  const std::string pane = host_->WorktreePane(dir_.Path("wt"));
  // The table below spells the pane ID out as p1, so the setup must have produced exactly that ID.
  ASSERT_EQ(pane, "p1");

  struct Case {
    const char* method;
    std::function<void(const Context&, Client&)> call;
    json::Value params;
  };
  // pane.read stands twice because an empty source must travel as "recent", while "full" passes
  // unchanged. pane.release_agent is given only "codex", and its source "tolvar:codex" is built
  // from that. pane.close stands last, since it closes the p1 that earlier cases name.
  const Case kCases[] = {
      {"pane.get", [](const Context& ctx, Client& c) { (void)tolvar::GetPane(ctx, c, "p1"); },
       {{"pane_id", "p1"}}},
      {"pane.read", [](const Context& ctx, Client& c) { (void)tolvar::ReadPane(ctx, c, "p1", ""); },
       {{"pane_id", "p1"}, {"source", "recent"}}},
      {"pane.read", [](const Context& ctx, Client& c) { (void)tolvar::ReadPane(ctx, c, "p1", "full"); },
       {{"pane_id", "p1"}, {"source", "full"}}},
      {"pane.send_text", [](const Context& ctx, Client& c) { (void)tolvar::SendText(ctx, c, "p1", "y\n"); },
       {{"pane_id", "p1"}, {"text", "y\n"}}},
      {"pane.send_keys",
       [](const Context& ctx, Client& c) { (void)tolvar::SendKeys(ctx, c, "p1", {"Down", "ENTER"}); },
       {{"pane_id", "p1"}, {"keys", {"Down", "ENTER"}}}},
      {"agent.get", [](const Context& ctx, Client& c) { (void)tolvar::GetAgent(ctx, c, "cx-t-1"); },
       {{"target", "cx-t-1"}}},
      {"agent.report_status",
       [](const Context& ctx, Client& c) { (void)tolvar::ReportStatus(ctx, c, "cx-t-1", "busy", 3); },
       {{"agent", "cx-t-1"}, {"status", "busy"}, {"prompts", 3}}},
      {"pane.release_agent",
       [](const Context& ctx, Client& c) { (void)tolvar::ReleaseAgent(ctx, c, "p1", "codex"); },
       {{"pane_id", "p1"}, {"source", "tolvar:codex"}, {"agent", "codex"}}},
      {"pane.close", [](const Context& ctx, Client& c) { (void)tolvar::ClosePane(ctx, c, "p1"); },
       {{"pane_id", "p1"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    // Drops the requests of the setup and of the case before, so that the count below is this
    // case's own.
    host_->ClearRequests();
    c.call(ctx_, *client_);
    auto requests = host_->Requests();
    // Must stop the test on failure, because requests[0] is read next. Exactly one request also
    // shows that pane.close was not refused: ClosePane would then have added a pane.get.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    // Whole objects are compared, so an extra or missing member fails just as a wrong value does.
    EXPECT_EQ(requests[0].params, c.params);
  }
}

}  // namespace
}  // namespace velmora::testing
