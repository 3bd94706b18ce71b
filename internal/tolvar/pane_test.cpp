// Checking that a session's pane is still its own, against every answer an
// agent host may give to pane.get.
#include "internal/tolvar/pane.h"

#include <gtest/gtest.h>

#include "testing/doubles/tolvar/host_test_fixture.h"

namespace velmora::testing {
namespace {

class CheckSessionPaneTest : public TolvarHostTest {
 protected:
  CheckSessionPaneTest() {
    session_.PaneID = "p1";
    session_.Worktree = "/wt/T-1";
    session_.AgentName = "cl-t-1";
  }
  tolvar::Session session_;
};

std::string PaneReply(const std::string& pane) { return R"({"id":"1","result":{"pane":)" + pane + "}}"; }

TEST_F(CheckSessionPaneTest, APaneIsGoneWhenTheHostLostItOrItNowServesAnotherTask) {
  struct Case {
    const char* name;
    TolvarFault fault;
    bool gone;
    std::string why;
  };
  const Case kCases[] = {
      {"the session's own", {.reply = PaneReply(R"({"worktree":"/wt/T-1/","agent":"cl-t-1","agent_status":"idle"})")},
       false, ""},
      {"released, in its worktree", {.reply = PaneReply(R"({"worktree":"/wt/T-1","agent":"","agent_status":"unknown"})")},
       false, ""},
      {"a host that names neither", {.reply = PaneReply(R"({"agent_status":"idle"})")}, false, ""},
      {"another task's worktree", {.reply = PaneReply(R"({"worktree":"/wt/T-2","agent":"cl-t-1"})")}, true,
       "pane p1 is now in worktree /wt/T-2"},
      {"another agent", {.reply = PaneReply(R"({"worktree":"/wt/T-1","agent":"cl-t-2"})")}, true,
       "pane p1 now runs agent cl-t-2"},
      {"not found", {.refuse = "pane not found: p1"}, true, "tolvar protocol error: pane not found: p1"},
      {"no such pane", {.refuse = "No such pane p1"}, true, "tolvar protocol error: No such pane p1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->SetFault("pane.get", c.fault);
    auto check = tolvar::CheckSessionPane(ctx_, *client_, session_);
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_EQ(check->Gone, c.gone);
    EXPECT_EQ(check->Why, c.why);
  }
}

TEST_F(CheckSessionPaneTest, NothingIsKnownWhenTheHostCannotSayAndNothingIsAskedWithoutAPane) {
  host_->SetFault("pane.get", {.refuse = "agent host is busy"});
  auto busy = tolvar::CheckSessionPane(ctx_, *client_, session_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "tolvar protocol error: agent host is busy");
  host_->SetFault("pane.get", {.hang_up = true});
  EXPECT_FALSE(tolvar::CheckSessionPane(ctx_, *client_, session_));
  host_->SetFault("pane.get", {.reply = PaneReply(R"({"worktree":7})")});
  EXPECT_FALSE(tolvar::CheckSessionPane(ctx_, *client_, session_)) << "a reply of the wrong shape";

  host_->ClearRequests();
  session_.PaneID.clear();
  auto none = tolvar::CheckSessionPane(ctx_, *client_, session_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Gone);
  EXPECT_TRUE(host_->Requests().empty());
}

}  // namespace
}  // namespace velmora::testing
