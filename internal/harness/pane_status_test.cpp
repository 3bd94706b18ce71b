/*
 * Checks the status search and the busy test as plain functions, then the pane reads against a
 * host double. The fixture ties an adapter to the double's client and a session to pane P:7; tests
 * set a canned reply or a refusal for one method before the call, then compare the value, the
 * error text or the recorded request parameters. The last test goes without the fixture because it
 * needs an adapter with no client.
 */
#include "internal/harness/pane_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/tolvar/methods.h"
#include "internal/tolvar/tolvar.h"
#include "testing/doubles/tolvar/host_test_fixture.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/support/temp_dir.h"

namespace velmora::harness {
namespace {

using velmora::testing::TolvarDouble;
using velmora::testing::TolvarFault;

TEST(StatusFromAgentResult, Search) {
  struct Case {
    const char* reply;
    const char* want;
  };
  // The third row lists the keys in reverse: "status" still wins with "c", so their order in the
  // text does not matter. In the eighth row the search enters a and b, passes null, 1 and an
  // object whose status is empty, and finds "deep" in the inner array. A bare "busy" gives ""
  // because a string counts only under one of the three keys.
  const Case kCases[] = {
      {R"({"status":"Busy"})", "Busy"},
      {R"({"status":"","agent_status":"busy"})", "busy"},
      {R"({"state":"a","agent_status":"b","status":"c"})", "c"},
      {R"({"state":"idle","agent_status":7})", "idle"},
      {R"({"name":"cx-1","agents":[{"state":"idle"},{"state":"busy"}]})", "idle"},
      {R"({"status":5})", ""},
      {R"({"status":{"state":"waiting"}})", "waiting"},
      {R"({"a":{"b":[null,1,{"status":""},[{"agent_status":"deep"}]]}})", "deep"},
      {R"([{}, {"status":"second"}])", "second"},
      {R"({"pane":{"status":"x"},"status":"top"})", "top"},
      {R"("busy")", ""},
      {"null", ""},
      {"{}", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    auto v = json::Parse(c.reply);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(statusFromAgentResult(*v), c.want);
  }
}

TEST(IsBusy, OnlyTheWord) {
  // The whole string is compared after lower-casing, with no trimming, so "busy " and "busybox"
  // are both false.
  const std::pair<const char*, bool> kCases[] = {
      {"busy", true}, {"Busy", true}, {"BUSY", true},  {"busy ", false},
      {" busy", false}, {"", false},  {"idle", false}, {"busybox", false},
  };
  for (const auto& [status, want] : kCases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(IsBusy(status), want);
  }
}

class PaneStatusTest : public velmora::testing::TolvarHostTest {
 protected:
  void SetUp() override {
    // The base set-up runs before client_ is read, so the adapter gets the pointer it leaves
    // there.
    TolvarHostTest::SetUp();
    adapter_.Client = client_.get();
    adapter_.Harness = "codex";
  }

  // The reply is the whole message with its id, not just the result, so a test can also leave the
  // result out or send an error.
  void Answer(std::string_view method, const std::string& reply) {
    TolvarFault f;
    f.reply = reply;
    host_->SetFault(method, f);
  }

  CLIAdapter adapter_;
  // The pane ID and the agent name differ, so a request that names the wrong one shows up in its
  // parameters.
  Session session_ = [] {
    Session s;
    s.PaneID = "P:7";
    s.AgentName = "cx-t-1";
    return s;
  }();
};

TEST_F(PaneStatusTest, StatusAndTurnBoundary) {
  struct Case {
    const char* name;
    std::string reply;     // the whole reply; "" for a refusal
    const char* status;    // nullptr: the read fails
    const char* error;
  };
  // A missing or null result reads as a record without a status, so the read succeeds with "". An
  // array result fails before the search, although statusFromAgentResult alone would accept one.
  const Case kCases[] = {
      {"busy in any case", R"({"id":"1","result":{"status":"Busy"}})", "Busy", nullptr},
      {"busy with a blank is not busy", R"({"id":"1","result":{"status":"busy "}})", "busy ", nullptr},
      {"nested idle", R"({"id":"1","result":{"agents":[{"state":"idle"}]}})", "idle", nullptr},
      {"numeric status", R"({"id":"1","result":{"status":3}})", "", nullptr},
      {"no result", R"({"id":"1"})", "", nullptr},
      {"null result", R"({"id":"1","result":null})", "", nullptr},
      {"array result", R"({"id":"1","result":[{"status":"idle"}]})", nullptr, "json: want object, got array"},
      {"refused", "", nullptr, "tolvar protocol error: no such agent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TolvarFault f;
    if (c.reply.empty()) f.refuse = "no such agent";
    else f.reply = c.reply;
    // One fault answers both reads below: AtTurnBoundary makes its own exchange and does not reuse
    // the first status.
    host_->SetFault(tolvar::kAgentGet, f);

    auto status = AgentStatus(ctx_, adapter_, session_);
    auto boundary = AtTurnBoundary(ctx_, adapter_, session_);
    if (c.status == nullptr) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().Text(), c.error);
      ASSERT_FALSE(boundary);
      EXPECT_EQ(boundary.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, c.status);
    ASSERT_TRUE(boundary) << boundary.error().Text();
    // Derived from the row's status: "Busy" expects false, while "busy " and "" expect true.
    EXPECT_EQ(*boundary, !IsBusy(c.status));
  }
}

TEST_F(PaneStatusTest, AsksForThePaneNotTheAgent) {
  Answer(tolvar::kAgentGet, R"({"id":"1","result":{"status":"busy"}})");
  auto boundary = AtTurnBoundary(ctx_, adapter_, session_);
  ASSERT_TRUE(boundary) << boundary.error().Text();
  EXPECT_FALSE(*boundary);
  auto requests = host_->Requests(tolvar::kAgentGet);
  // A single recorded request shows that the boundary check costs one exchange.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params, json::Value({{"target", "P:7"}}));
}

TEST_F(PaneStatusTest, UnreachableHostIsNoBoundary) {
  host_->Stop();
  auto boundary = AtTurnBoundary(ctx_, adapter_, session_);
  // This tests the Result, not a bool inside it: a successful read of false would be truthy here
  // and fail the test.
  EXPECT_FALSE(boundary);
}

TEST_F(PaneStatusTest, Capture) {
  Answer(tolvar::kPaneRead, R"({"id":"1","result":{"read":{"source":"recent","text":"$ make\nok\n"}}})");
  // The same text comes back for each source, so only the recorded parameters tell the calls
  // apart; the empty source must go out as "recent".
  for (const char* source : {"", "recent", "full"}) {
    SCOPED_TRACE(source);
    auto text = PaneCapture(ctx_, adapter_, session_, source);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, "$ make\nok\n");
  }
  auto requests = host_->Requests(tolvar::kPaneRead);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].params, json::Value({{"pane_id", "P:7"}, {"source", "recent"}}));
  EXPECT_EQ(requests[1].params, json::Value({{"pane_id", "P:7"}, {"source", "recent"}}));
  EXPECT_EQ(requests[2].params, json::Value({{"pane_id", "P:7"}, {"source", "full"}}));
}

TEST_F(PaneStatusTest, CaptureReplies) {
  struct Case {
    const char* reply;
    const char* text;   // nullptr: fails
    const char* error;
  };
  // An absent read or text gives an empty capture, but one of the wrong type is an error, so a
  // malformed reply is not taken for a blank pane.
  const Case kCases[] = {
      {R"({"id":"1","result":{"read":{"text":""}}})", "", nullptr},
      {R"({"id":"1","result":{}})", "", nullptr},
      {R"({"id":"1"})", "", nullptr},
      {R"({"id":"1","result":{"read":{"text":5}}})", nullptr, "json: \"text\": want string, got number"},
      {R"({"id":"1","result":{"read":"x"}})", nullptr, "json: want object, got string"},
      {R"({"id":"1","error":{"code":"not_found","message":"pane not found: P:7"}})", nullptr,
       "tolvar protocol error: pane not found: P:7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    Answer(tolvar::kPaneRead, c.reply);
    auto text = PaneCapture(ctx_, adapter_, session_, "");
    if (c.text == nullptr) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Text(), c.error);
    } else {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, c.text);
    }
  }
}

// No host is needed, since both calls fail at the client check before any exchange.
TEST(PaneStatus, NoClient) {
  CLIAdapter a;
  a.Harness = "claude";
  Session s;
  s.PaneID = "p";
  auto status = AgentStatus(Context::Background(), a, s);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "adapter: agent host client required");
  EXPECT_FALSE(PaneCapture(Context::Background(), a, s, ""));
}

}  // namespace
}  // namespace velmora::harness
