// Checking that a session's pane is still its own, against every answer an
// agent host may give to pane.get.
#include "internal/tolvar/pane.h"

#include <gtest/gtest.h>

#include "testing/doubles/tolvar/host_test_fixture.h"

namespace velmora::testing {
namespace {

class CheckSessionPaneTest : public TolvarHostTest {
 protected:
  // The table's replies match or contradict these values, and the expected reasons repeat the pane
  // ID.
  CheckSessionPaneTest() {
    session_.PaneID = "p1";
    session_.Worktree = "/wt/T-1";
    session_.AgentName = "cl-t-1";
  }
  tolvar::Session session_;
};

// The pane goes in as raw JSON, so a case can send null or a member of the wrong type as easily as
// a proper object.
std::string PaneReply(const std::string& pane) { return R"({"id":"1","result":{"pane":)" + pane + "}}"; }

// This test opens no pane: each answer to pane.get is set as a fault, either a whole reply or a
// refusal's text.
TEST_F(CheckSessionPaneTest, APaneIsGoneWhenTheHostLostItOrItNowServesAnotherTask) {
  struct Case {
    const char* name;
    TolvarFault fault;
    bool gone;
    std::string why;
  };
  // The first reply ends its worktree in a slash and still matches the session's /wt/T-1. The two
  // refusals differ in wording and case, and Why carries the full error text, prefix included.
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
    // Gone is an answer, not an error, so even the refused cases must succeed.
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_EQ(check->Gone, c.gone);
    EXPECT_EQ(check->Why, c.why);
  }
}

// A refusal in other words, a hang-up and an unreadable reply must all come back as errors, so
// that a caller cannot take them for a lost pane.
TEST_F(CheckSessionPaneTest, NothingIsKnownWhenTheHostCannotSayAndNothingIsAskedWithoutAPane) {
  host_->SetFault("pane.get", {.refuse = "agent host is busy"});
  auto busy = tolvar::CheckSessionPane(ctx_, *client_, session_);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "tolvar protocol error: agent host is busy");
  host_->SetFault("pane.get", {.hang_up = true});
  EXPECT_FALSE(tolvar::CheckSessionPane(ctx_, *client_, session_));
  // Were the number read as an empty worktree, the comparison would be skipped and the pane would
  // pass as the session's own.
  host_->SetFault("pane.get", {.reply = PaneReply(R"({"worktree":7})")});
  EXPECT_FALSE(tolvar::CheckSessionPane(ctx_, *client_, session_)) << "a reply of the wrong shape";

  host_->ClearRequests();
  session_.PaneID.clear();
  // The pane.get fault is still set, so success together with an empty request list shows that the
  // empty ID is settled before any call.
  auto none = tolvar::CheckSessionPane(ctx_, *client_, session_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Gone);
  EXPECT_TRUE(host_->Requests().empty());
}

// pane.get and pane.read are read on every pass by a fast reader of the
// usual reply; whatever else a host sends must read exactly as the strict
// reading has it: the same text, the same repairs, the same error.
class ReadPaneRepliesTest : public TolvarHostTest {};

// Only the text or the error is compared, not which reader produced it, so a reply may move from
// one reader to the other without a change to the table.
TEST_F(ReadPaneRepliesTest, EveryReplyReadsAsTheStrictReadingHasIt) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the text, or the error when fails
    bool fails = false;
  };
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and does no harm
  // in a member that is not read; 1e400 is beyond a double's range of about 1.8e308 and fails the
  // whole reply, though it is not read either. EF BF BD is U+FFFD in UTF-8, the replacement
  // character. The literal before "b" is split because b is a hex digit and would otherwise join
  // the \xBD escape.
  const Case kCases[] = {
      {"plain", R"({"id":"1","result":{"read":{"source":"recent","text":"$ make\n\u001b[32mok\u001b[0m\n"}}})",
       "$ make\n\x1b[32mok\x1b[0m\n"},
      {"a repeated key reads as its last", R"({"id":"1","result":{"read":{"text":"old","text":"new"}}})", "new"},
      {"a repeated result too", R"({"id":"1","result":{"read":{"text":"old"}},"result":{"read":{"text":"new"}}})",
       "new"},
      {"an escaped key", R"({"id":"1","result":{"read":{"te\u0078t":"x"}}})", "x"},
      {"no result", R"({"id":"1"})", ""},
      {"a null result, read and text", R"({"id":null,"error":null,"result":{"read":{"text":null}}})", ""},
      {"an unpaired surrogate is replaced", R"({"id":"1","result":{"read":{"text":"a\ud800b"}}})",
       "a\xEF\xBF\xBD" "b"},
      {"a byte that is not UTF-8 is replaced", "{\"id\":\"1\",\"result\":{\"read\":{\"text\":\"a\xff\"}}}",
       "a\xEF\xBF\xBD"},
      {"an integer past 64 bits beside it", R"({"id":"1","n":18446744073709551616,"result":{"read":{"text":"x"}}})",
       "x"},
      {"a number past a double beside it", R"({"id":"1","n":1e400,"result":{"read":{"text":"x"}}})",
       "json: number overflow parsing '1e400'", true},
      {"text of another type", R"({"id":"1","result":{"read":{"text":7}}})", "json: \"text\": want string, got number",
       true},
      {"read of another type", R"({"id":"1","result":{"read":"x"}})", "json: want object, got string", true},
      {"a result of another type", R"({"id":"1","result":[]})", "json: want object, got array", true},
      {"an error beside a result", R"({"id":"1","error":{"code":"x","message":"no pane"},"result":{"read":{}}})",
       "tolvar protocol error: no pane", true},
      {"an id of another type", R"({"id":1,"result":{"read":{"text":"x"}}})", "json: \"id\": want string, got number",
       true},
      {"a reply of another type", R"(["x"])", "json: reply: want object, got array", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Sets the entire reply, not just the result, so that a case can also spoil the id or the
    // outermost type.
    host_->SetFault("pane.read", {.reply = c.reply});
    auto text = tolvar::ReadPane(ctx_, *client_, "p1", "");
    if (c.fails) {
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error().Text(), c.want);
      // The expected text decides the expected kind: only the host's own error message wraps
      // ErrProtocol, while decoding errors do not. ClosePane relies on this difference, since an
      // unreadable pane.get reply must not count as a refusal.
      EXPECT_EQ(IsError(text.error(), tolvar::ErrProtocol), c.want.starts_with("tolvar protocol error"));
    } else {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, c.want);
    }
  }
}

TEST_F(ReadPaneRepliesTest, PaneGetReadsAsTheStrictReadingHasIt) {
  struct Case {
    const char* name;
    std::string pane;
    std::string want;  // agent|status|worktree, or the error
    bool fails = false;
  };
  // In the second case the repeated agent reads as its last value, b, while the null status and
  // the absent worktree both read as empty, hence "b||". The extra id in the first case is
  // ignored.
  const Case kCases[] = {
      {"all three", R"({"agent":"cl-t-1","agent_status":"idle","worktree":"/wt/T-1","id":"p1"})",
       "cl-t-1|idle|/wt/T-1"},
      {"repeated and null", R"({"agent":"a","agent":"b","agent_status":null})", "b||"},
      {"no pane", "null", "||"},
      {"an agent of another type", R"({"agent":{}})", R"(json: "pane": "agent": want string, got object)", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->SetFault("pane.get", {.reply = PaneReply(c.pane)});
    auto got = tolvar::GetPane(ctx_, *client_, "p1");
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      // Joined with bars, the three members are checked at once, and a value that landed in the
      // wrong member shows by its position.
      EXPECT_EQ(got->Agent + "|" + got->AgentStatus + "|" + got->Worktree, c.want);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
