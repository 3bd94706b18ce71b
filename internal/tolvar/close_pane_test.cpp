/*
 * Drives ClosePane against the fixture's host double: a first close, a repeat, a restarted host,
 * an empty ID, a refusal and a dropped connection. Each test opens a pane, then changes the host's
 * state or sets faults by method name, and checks the returned status and, in places, the recorded
 * requests.
 */
#include "internal/tolvar/close_pane.h"

#include <gtest/gtest.h>

#include "internal/tolvar/agent.h"
#include "testing/doubles/tolvar/host_test_fixture.h"

namespace velmora::testing {
namespace {

class ClosePaneTest : public TolvarHostTest {
 protected:
  // EXPECT_TRUE only records a failure, so the pane lookup runs even when the worktree call
  // failed.
  std::string OpenPane() {
    auto path = tolvar::Worktree(ctx_, *client_, "/repo", dir_.Path("wt"));
    EXPECT_TRUE(path) << path.error().Text();
    return host_->WorktreePane(dir_.Path("wt"));
  }
};

TEST_F(ClosePaneTest, ClosesAPaneAndCountsAPaneTheHostNoLongerHasAsClosed) {
  std::string pane = OpenPane();
  ASSERT_TRUE(tolvar::ClosePane(ctx_, *client_, pane));
  EXPECT_TRUE(host_->Pane(pane)->closed);
  Status again = tolvar::ClosePane(ctx_, *client_, pane);
  EXPECT_TRUE(again) << again.error().Text();

  // The agent host restarted and knows no panes: both calls are refused.
  Restart();
  // Forgets earlier requests, so that the counts below belong to this one close.
  host_->ClearRequests();
  Status st = tolvar::ClosePane(ctx_, *client_, pane);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(host_->Requests("pane.close").size(), 1u);
  EXPECT_EQ(host_->Requests("pane.get").size(), 1u);

  // A session that lost its pane has nothing to close.
  host_->ClearRequests();
  EXPECT_TRUE(tolvar::ClosePane(ctx_, *client_, ""));
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(ClosePaneTest, ARefusalOfAPaneThatStillExistsOrATransportFailureIsAnError) {
  std::string pane = OpenPane();
  host_->SetFault("pane.close", Refusal("pane is busy"));
  Status refused = tolvar::ClosePane(ctx_, *client_, pane);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tolvar protocol error: pane is busy");
  EXPECT_TRUE(IsError(refused.error(), tolvar::ErrProtocol));

  // The pane may be gone, but the look that would tell did not come back.
  TolvarFault hang_up;
  hang_up.hang_up = true;
  // The pane.close fault is still set: the close is refused, then the look hangs up, and the
  // refusal is what comes back.
  host_->SetFault("pane.get", hang_up);
  Status unsure = tolvar::ClosePane(ctx_, *client_, pane);
  ASSERT_FALSE(unsure);
  EXPECT_EQ(unsure.error().Text(), "tolvar protocol error: pane is busy");

  host_->ClearFaults();
  host_->SetFault("pane.close", hang_up);
  // No reply means no ErrProtocol, so ClosePane returns before it would look.
  Status transport = tolvar::ClosePane(ctx_, *client_, pane);
  ASSERT_FALSE(transport);
  EXPECT_FALSE(IsError(transport.error(), tolvar::ErrProtocol));
  EXPECT_FALSE(host_->Pane(pane)->closed);
}

}  // namespace
}  // namespace velmora::testing
