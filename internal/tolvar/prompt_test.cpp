/*
 * Runs prompt delivery against a scripted agent host double and judges it twice: by the error that
 * comes back and by the requests the host recorded. StartedPane opens a worktree, starts an agent
 * in its root pane and then clears the recorded requests, so that the counts cover only what Send
 * or Prompt caused. Refusals come from the pane's script or from a fault set on one method; slow,
 * broken or missing replies come from faults. The timings are cut to milliseconds, and several
 * tests depend on how those values relate to the host's delays.
 */
#include "internal/tolvar/prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/tolvar/agent.h"
#include "testing/doubles/tolvar/host_test_fixture.h"
#include "testing/doubles/tolvar/tolvar_double.h"

namespace velmora::tolvar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using velmora::testing::TolvarDouble;
using velmora::testing::TolvarFault;
using velmora::testing::TolvarPaneScript;

constexpr const char* kAgent = "cx-t-7";
// Ends in ": ", unlike the constant of the same name in prompt.cpp, because the wrapped error puts
// that separator before the cause; tests append the expected cause directly.
constexpr const char* kUncertain = "tolvar: prompt delivery is uncertain; not retrying: ";

// A 200 ms window with 20 ms pauses leaves room for about ten attempts, so three refusals (60 ms
// of pauses) fit well inside it. The 300 ms margin turns a 100 ms wait into a 400 ms bound, longer
// than the 200 ms host delay used below.
PromptTimings Fast() {
  PromptTimings t;
  t.retry_window = milliseconds(200);
  t.retry_delay = milliseconds(20);
  t.wait_margin = milliseconds(300);
  return t;
}

TolvarFault Refuse(std::string message, int times = -1) { return velmora::testing::Refusal(std::move(message), times); }

class PromptTest : public velmora::testing::TolvarHostTest {
 protected:
  // A pane with an attached agent named kAgent; bound to the name when asked.
  std::string StartedPane(const TolvarPaneScript& script = {}, bool bind = true) {
    // The script has to be in place before Worktree opens the pane it is meant for.
    host_->SetDefaultScript(script);
    auto opened = Worktree(ctx_, *client_, "/base", "/w");
    EXPECT_TRUE(opened) << opened.error().Text();
    const std::string pane = client_->RootPane("/w");
    const json::Value params = {{"pane_id", pane}, {"kind", "codex"}, {"name", kAgent},
                                {"args", json::Value::array()}};
    EXPECT_TRUE(client_->Call(ctx_, "agent.start", &params));
    // Left unbound, the client has no agent name for the pane, and Prompt falls back to the pane
    // ID as its target.
    if (bind) client_->BindAgent(pane, kAgent);
    // Drops the requests made by the setup, so that the first one a test sees is Prompt's own
    // pane.get.
    host_->ClearRequests();
    return pane;
  }

  Status Send(const std::string& pane, Duration wait = Duration::zero(), const PromptTimings& t = Fast()) {
    return Prompt(ctx_, *client_, pane, "Read TASK.md and start.", wait, t);
  }
};

TEST(PermissionPromptTest, FindsTheDialogPhrasesInAnyCase) {
  struct Case {
    const char* text;
    bool dialog;
  };
  // The negative cases hold single words of the phrases, such as "permission" or "approval", but
  // no whole phrase; the search needs the full text of one.
  static const Case kCases[] = {
      {"Permission required\n  run: rm -rf build", true},
      {"PERMISSION REQUIRED", true},
      {"tool call: Approval Required", true},
      {"... Waiting for approval ...", true},
      {"the agent asked for permission earlier", false},
      {"approval pending", false},
      {"waiting for input", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(permissionPrompt(c.text), c.dialog);
  }
}

TEST_F(PromptTest, DeliversToTheBoundAgentElseToThePane) {
  for (bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "bound" : "not bound");
    // The bound round runs first; without a new start its binding could still be there when the
    // second round expects the pane ID.
    Restart();
    const std::string pane = StartedPane({}, bind);
    ASSERT_TRUE(Send(pane));
    auto prompts = host_->Requests("agent.prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].params, (json::Value{{"target", bind ? std::string(kAgent) : pane},
                                              {"text", "Read TASK.md and start."}}));
    EXPECT_EQ(host_->Pane(pane)->prompts, std::vector<std::string>{"Read TASK.md and start."});
    // Inspected first: status, then screen.
    auto reqs = host_->Requests();
    // One pane.get, one pane.read and one agent.prompt: a delivery accepted at once costs exactly
    // three exchanges.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "pane.get");
    EXPECT_EQ(reqs[0].params, (json::Value{{"pane_id", pane}}));
    EXPECT_EQ(reqs[1].method, "pane.read");
    EXPECT_EQ(reqs[1].params, (json::Value{{"pane_id", pane}, {"source", "recent"}}));
  }
}

TEST_F(PromptTest, AsksTheHostToWaitOnlyForAPositiveWait) {
  struct Case {
    const char* name;
    Duration wait;
    std::optional<int64_t> timeout_ms;
  };
  // Prompt adds "wait" only when the duration is above zero, so -5 ms counts as no wait. The cast
  // to milliseconds truncates: 1.9 ms is sent as 1, not 2.
  static const Case kCases[] = {
      {"no wait", Duration::zero(), std::nullopt},
      {"negative", milliseconds(-5), std::nullopt},
      {"750 ms", milliseconds(750), 750},
      {"1.9 ms", std::chrono::microseconds(1900), 1},
  };
  const std::string pane = StartedPane();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->ClearRequests();
    ASSERT_TRUE(Send(pane, c.wait));
    auto prompts = host_->Requests("agent.prompt");
    ASSERT_EQ(prompts.size(), 1u);
    const json::Value& params = prompts[0].params;
    if (!c.timeout_ms) {
      EXPECT_FALSE(params.contains("wait"));
    } else {
      EXPECT_EQ(params["wait"], (json::Value{{"until", json::Value::array({"idle"})},
                                             {"timeout_ms", *c.timeout_ms}}));
    }
  }
}

TEST_F(PromptTest, RefusesWhatItMustNotPrompt) {
  struct Case {
    const char* name;
    TolvarPaneScript script;
    std::string want;  // "%s" stands for the pane
    size_t reads;      // pane.read requests expected
  };
  TolvarPaneScript blocked, blocked_caps, dialog, waiting, harmless;
  blocked.agent_status = "Blocked";
  blocked_caps.agent_status = "BLOCKED";
  dialog.permission_dialog = true;
  waiting.text = "Edit src/main.cc?\nWaiting for approval";
  harmless.text = "I need permission to push; asking the operator.";
  // A blocked status returns before the screen is read, hence 0 reads; a dialog is found only by
  // reading it, hence 1. The last case has the word "permission" but none of the phrases, so its
  // prompt must go through.
  const Case cases[] = {
      {"blocked", blocked, "tolvar: refusing prompt to blocked pane %s", 0},
      {"blocked in capitals", blocked_caps, "tolvar: refusing prompt to blocked pane %s", 0},
      {"permission dialog", dialog, "tolvar: refusing prompt while pane %s shows a permission dialog", 1},
      {"waiting for approval", waiting, "tolvar: refusing prompt while pane %s shows a permission dialog", 1},
      {"the word permission alone", harmless, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const std::string pane = StartedPane(c.script);
    auto sent = Send(pane);
    EXPECT_EQ(host_->Requests("pane.read").size(), c.reads);
    if (c.want.empty()) {
      EXPECT_TRUE(sent) << sent.error().Text();
      continue;
    }
    ASSERT_FALSE(sent);
    std::string want = c.want;
    // The pane ID is known only once the pane has been started, so the expected text is completed
    // here.
    want.replace(want.find("%s"), 2, pane);
    EXPECT_EQ(sent.error().Text(), want);
    EXPECT_TRUE(PromptNotSent(sent.error()));
    EXPECT_TRUE(host_->Requests("agent.prompt").empty());
  }
}

TEST_F(PromptTest, FailsWhenThePaneCannotBeInspected) {
  struct Case {
    const char* method;
    const char* want;
  };
  static const Case kCases[] = {
      {"pane.get", "tolvar: inspect pane before prompt: tolvar protocol error: no such pane"},
      {"pane.read", "tolvar: inspect pane text before prompt: tolvar protocol error: no such pane"},
  };
  const std::string pane = StartedPane();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    host_->ClearRequests();
    // A count of 1 uses the fault up within this case; the pane.read case needs pane.get to
    // succeed again.
    host_->SetFault(c.method, Refuse("no such pane", 1));
    auto sent = Send(pane);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), c.want);
    EXPECT_TRUE(IsError(sent.error(), ErrProtocol));
    // The cause is a refusal, but the text alone already decides: it does not start with the
    // uncertain prefix, since the failure came before the first attempt.
    EXPECT_TRUE(PromptNotSent(sent.error()));
    EXPECT_TRUE(host_->Requests("agent.prompt").empty());
  }
}

// Attempts 1 to 3 are refused and the 4th delivers, with a 20 ms pause after each refusal, so at
// least 60 ms pass. The loop repeats only the agent.prompt call, which is why each inspection
// request is still counted once.
TEST_F(PromptTest, RetriesRefusedDeliveriesWithoutLookingAgain) {
  TolvarPaneScript script;
  script.refuse_prompts = 3;
  const std::string pane = StartedPane(script);
  const PromptTimings t = Fast();
  const auto began = Clock::now();
  auto sent = Send(pane, Duration::zero(), t);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(host_->Pane(pane)->prompt_attempts, 4);
  EXPECT_EQ(host_->Pane(pane)->prompts.size(), 1u);
  EXPECT_GE(Clock::now() - began, 3 * t.retry_delay);
  EXPECT_EQ(host_->Requests("pane.get").size(), 1u);
  EXPECT_EQ(host_->Requests("pane.read").size(), 1u);
}

TEST_F(PromptTest, GivesUpOnRefusalsAfterTheRetryWindow) {
  TolvarPaneScript script;
  // Far more refusals than fit into the 200 ms window, so that the window ends the loop and not
  // the script.
  script.refuse_prompts = 1000;
  const std::string pane = StartedPane(script);
  const PromptTimings t = Fast();
  const auto began = Clock::now();
  auto sent = Send(pane, Duration::zero(), t);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), std::string(kUncertain) + "tolvar protocol error: agent is not ready for a prompt");
  EXPECT_TRUE(IsError(sent.error(), ErrProtocol));
  // The text does carry the uncertain prefix here; ErrProtocol in the chain is what still proves
  // that nothing arrived.
  EXPECT_TRUE(PromptNotSent(sent.error()));
  EXPECT_GE(Clock::now() - began, t.retry_window);
  EXPECT_GT(host_->Pane(pane)->prompt_attempts, 2);
  EXPECT_TRUE(host_->Pane(pane)->prompts.empty());
}

// None of these failures is a refusal, so Prompt must return after the first attempt although its
// retry window is still open. PromptNotSent must then be false, because the host may have taken
// the prompt before the reply was lost.
TEST_F(PromptTest, NeverSendsTwiceWhenDeliveryIsUncertain) {
  struct Case {
    const char* name;
    TolvarFault fault;
    const char* cause;  // "" : any text
  };
  TolvarFault hang_up, garbage, late, numeric_id;
  hang_up.hang_up = true;
  garbage.garbage = true;
  late.delay = milliseconds(300);  // past the client's 100 ms bound
  numeric_id.numeric_id = true;
  const Case cases[] = {
      {"hang-up", hang_up, "EOF"},
      {"garbage", garbage, ""},
      {"no reply in time", late, ""},
      {"undecodable reply", numeric_id, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    client_->Timeout = milliseconds(100);
    const std::string pane = StartedPane();
    // Only agent.prompt is faulty; both inspections succeed, so the failure falls on the delivery
    // itself.
    host_->SetFault("agent.prompt", c.fault);
    auto sent = Send(pane);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().Text().starts_with(kUncertain)) << sent.error().Text();
    // An empty cause leaves the wording after the prefix unchecked.
    if (*c.cause) {
      EXPECT_EQ(sent.error().Text(), std::string(kUncertain) + c.cause);
    }
    EXPECT_FALSE(IsError(sent.error(), ErrProtocol));
    EXPECT_FALSE(PromptNotSent(sent.error()));
    EXPECT_EQ(host_->Requests("agent.prompt").size(), 1u);
  }
}

TEST_F(PromptTest, StopsRetryingWhenTheContextEnds) {
  TolvarPaneScript script;
  script.refuse_prompts = 1000;
  const std::string pane = StartedPane(script);
  PromptTimings t = Fast();
  // Longer than the test can take, so that the cancellation after 100 ms ends the retries and not
  // the window.
  t.retry_window = seconds(15);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto sent = Prompt(ctx, *client_, pane, "hello", Duration::zero(), t);
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable would terminate the process.
  later.join();
  ASSERT_FALSE(sent);
  // The cancelled pause returns the context's error, and that replaces the last refusal as the
  // cause.
  EXPECT_EQ(sent.error().Text(), std::string(kUncertain) + "context canceled");
  EXPECT_TRUE(IsError(sent.error(), ErrCanceled));
  EXPECT_TRUE(host_->Pane(pane)->prompts.empty());
}

// With a 100 ms wait the bound is 100 + 300 = 400 ms, enough for the answer at 200 ms. Without a
// wait Prompt passes the caller's context on unchanged, and the client's 100 ms ends the exchange
// first.
TEST_F(PromptTest, AWaitingDeliveryMayOutlastTheClientTimeout) {
  struct Case {
    const char* name;
    Duration wait;
    bool delivered;
  };
  // The host answers after 200 ms; the client alone allows 100 ms.
  static const Case kCases[] = {
      {"wait plus margin bounds the exchange", milliseconds(100), true},
      {"no wait: the client timeout applies", Duration::zero(), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Restart();
    client_->Timeout = milliseconds(100);
    const std::string pane = StartedPane();
    TolvarFault slow;
    slow.delay = milliseconds(200);
    host_->SetFault("agent.prompt", slow);
    auto sent = Send(pane, c.wait);
    EXPECT_EQ(bool(sent), c.delivered) << (sent ? "" : sent.error().Text());
    EXPECT_EQ(host_->Requests("agent.prompt").size(), 1u);
  }
}

// Wait plus margin would allow 2 s and the host answers after 600 ms, both far beyond the caller's
// 150 ms. Returning within 500 ms shows that Prompt neither waited for the answer nor stretched
// the caller's deadline.
TEST_F(PromptTest, ANearerCallerDeadlineStillApplies) {
  const std::string pane = StartedPane();
  TolvarFault slow;
  slow.delay = milliseconds(600);
  host_->SetFault("agent.prompt", slow);
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(150));
  PromptTimings t = Fast();
  t.wait_margin = seconds(1);
  const auto began = Clock::now();
  auto sent = Prompt(ctx, *client_, pane, "hello", seconds(1), t);
  cancel();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Text().starts_with(kUncertain)) << sent.error().Text();
  EXPECT_LT(Clock::now() - began, milliseconds(500));
  EXPECT_EQ(host_->Requests("agent.prompt").size(), 1u);
}

}  // namespace
}  // namespace velmora::tolvar
