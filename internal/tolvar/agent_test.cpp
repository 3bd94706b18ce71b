/*
 * Checks worktree opening and agent start-up against a scripted double of the agent host, and the
 * pure helpers (names, durations, dialog text) with plain tables. A host test usually scripts the
 * pane or sets a fault on one method, opens the worktree so that the client knows its root pane,
 * and then starts the agent. It judges the outcome by the returned Session or error text, by the
 * requests the double has logged and by the client's pane and agent records. Waits are real, so
 * elapsed times are mostly checked as lower bounds, against the windows from Fast().
 */
#include "internal/tolvar/agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/doubles/tolvar/host_test_fixture.h"
#include "testing/doubles/tolvar/tolvar_double.h"

namespace velmora::tolvar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using velmora::testing::TolvarDouble;
using velmora::testing::TolvarFault;
using velmora::testing::TolvarPaneScript;

constexpr const char* kBase = "/repo/base";
constexpr const char* kPath = "/repo/worktrees/T-7";
// Cleans to "t-7", so the tests below expect agent names such as "cx-t-7" and "cl-t-7".
constexpr const char* kTask = "T-7";

// Production windows scaled down so that every wait is visible but short.
StartTimings Fast() {
  // Each pause is at most a tenth of its window, which leaves room for the several polls that some
  // tests count. The attach window also shows up in an expected error text, as "300ms".
  StartTimings t;
  t.boot_retry_window = milliseconds(300);
  t.boot_retry_delay = milliseconds(20);
  t.claude_trust_observe_window = milliseconds(150);
  t.claude_trust_clear_window = milliseconds(150);
  t.claude_trust_poll = milliseconds(10);
  t.agent_attach_window = milliseconds(300);
  t.agent_attach_poll = milliseconds(10);
  return t;
}

// The default of -1 is used for a refusal meant to last through every retry; tests that want a
// later call to succeed pass a count.
TolvarFault Refuse(std::string message, int times = -1) { return velmora::testing::Refusal(std::move(message), times); }

// text is the whole reply as sent, so callers supply the "id" and "result" envelope themselves.
TolvarFault Reply(std::string text, int times = -1) {
  TolvarFault f;
  f.reply = std::move(text);
  f.times = times;
  return f;
}

// Cancels a context from another thread after a delay.
class CancelLater {
 public:
  CancelLater(CancelFunc cancel, Duration after)
      : thread_([cancel = std::move(cancel), after] {
          std::this_thread::sleep_for(after);
          cancel();
        }) {}
  // A std::thread destroyed while still joinable ends the program, so the join is required. It
  // also means that cancel has run by the time the object's scope is left.
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

class AgentTest : public velmora::testing::TolvarHostTest {
 protected:
  // Worktree for kPath; returns the root pane.
  std::string OpenWorktree() {
    auto path = Worktree(ctx_, *client_, kBase, kPath);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(path) << path.error().Text();
    return client_->RootPane(kPath);
  }

  Result<Session> Start(const std::string& harness = "codex", const StartTimings& t = Fast()) {
    return StartAgent(ctx_, *client_, kPath, harness, kTask, t);
  }
};

// Besides the exact name, every row is held to the two general rules: at most 32 characters, and
// no character that invalidAgentName matches.
TEST(AgentNameTest, Examples) {
  struct Case {
    const char* harness;
    const char* task_id;
    const char* want;
  };
  // The 26-character ID gives 29 characters with "cl-" and exactly 32 with "agent-", so neither is
  // cut. The "flaky test" ID is too long: its first 20 cleaned characters are kept, plus a dash
  // and 8 hex digits. The two bytes of the non-ASCII letter form one run and become one "-". Its
  // literal is split because the "c" that follows would otherwise be read as part of the hex
  // escape.
  static const Case kCases[] = {
      {"claude", "01JAB3C4D5E6F7G8H9J0K1M2N3", "cl-01jab3c4d5e6f7g8h9j0k1m2n3"},
      {"gemini", "01JAB3C4D5E6F7G8H9J0K1M2N3", "agent-01jab3c4d5e6f7g8h9j0k1m2n3"},
      {"OpenCode", "Task 42: Fix login!", "oc-task-42-fix-login"},
      {"aider", "___", "agent-session"},
      {"claude", "Fix: the flaky test in ci - pipeline", "cl-fix-the-flaky-test-i-0dbe46bd"},
      {"Codex", "", "cx-session"},
      {"codex", "-_a__b_-", "cx-a__b"},
      {"claude", "T\xc3\xa2" "che 5", "cl-t-che-5"},
      // The cut lands just after a "-", which goes with it.
      {"claude", "abcdefghijklmnopqrs-tuvwxyz0123", "cl-abcdefghijklmnopqrs-7472ad58"},
      {"", "A_Very_Long_Task_Identifier_For_Testing", "agent-a_very_long_task-023cc3df"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.harness) + " / " + c.task_id);
    const std::string name = agentName(c.harness, c.task_id);
    EXPECT_EQ(name, c.want);
    EXPECT_LE(name.size(), 32u);
    EXPECT_FALSE(RE2::PartialMatch(name, invalidAgentName()));
  }
}

TEST(FormatDurationTest, ReadsLikeADuration) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The rows cover the switch of unit at 1000 ns, zero minutes and seconds after an hour, dropped
  // trailing zeros, and the sign. 1500 ns is 1 with a remainder of 500, written as ".5".
  static const Case kCases[] = {
      {seconds(90), "1m30s"},        {seconds(15), "15s"},
      {milliseconds(500), "500ms"},  {milliseconds(1500), "1.5s"},
      {seconds(3600), "1h0m0s"},     {milliseconds(61250), "1m1.25s"},
      {std::chrono::nanoseconds(1500), "1.5µs"}, {std::chrono::nanoseconds(999), "999ns"},
      {Duration::zero(), "0s"},      {seconds(-2), "-2s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// Each phrase alone is refused, and so is the right wording in the wrong letter case.
TEST(ClaudeWorkspaceTrustPromptTest, NeedsBothPhrasesExactly) {
  EXPECT_TRUE(claudeWorkspaceTrustPrompt("Accessing workspace:\n/w\n1. Yes, I trust this folder"));
  EXPECT_FALSE(claudeWorkspaceTrustPrompt("Accessing workspace: /w"));
  EXPECT_FALSE(claudeWorkspaceTrustPrompt("Yes, I trust this folder"));
  EXPECT_FALSE(claudeWorkspaceTrustPrompt("accessing workspace: yes, i trust this folder"));
}

TEST_F(AgentTest, WorktreeCreatesAndRecordsTheRootPane) {
  auto path = Worktree(ctx_, *client_, kBase, kPath);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, kPath);
  EXPECT_EQ(client_->RootPane(kPath), host_->WorktreePane(kPath));
  // One request in all: a create that succeeds must not be followed by an open.
  auto reqs = host_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "worktree.create");
  EXPECT_EQ(reqs[0].params, (json::Value{{"cwd", kBase}, {"path", kPath}}));
}

// The worktree is first created through client_, so in the first case the double refuses the
// second create by itself. The other case replaces that refusal with a capitalised one, for a
// single call.
TEST_F(AgentTest, WorktreeReopensWhenTheHostAlreadyHasIt) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;  // nullopt: the double's own refusal
  };
  static const Case kCases[] = {{"host's refusal", std::nullopt},
                                {"capital letters", "Worktree ALREADY EXISTS here"}};
  ASSERT_TRUE(Worktree(ctx_, *client_, kBase, kPath));
  const std::string pane = host_->WorktreePane(kPath);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->ClearRequests();
    if (c.refusal) host_->SetFault("worktree.create", Refuse(*c.refusal, 1));
    Client fresh(host_->address());  // as after a restart: nothing recorded
    auto path = Worktree(ctx_, fresh, kBase, kPath);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(*path, kPath);
    // The fresh client started without records, so this pane ID can only have come from the open
    // reply.
    EXPECT_EQ(fresh.RootPane(kPath), pane);
    ASSERT_EQ(host_->Requests("worktree.open").size(), 1u);
    EXPECT_EQ(host_->Requests("worktree.open")[0].params, (json::Value{{"cwd", kBase}, {"path", kPath}}));
  }
}

// The refusal lacks "already exists", so the create error must come back as it is, with no open
// request and no pane recorded.
TEST_F(AgentTest, WorktreeReturnsOtherFailuresWithoutReopening) {
  host_->SetFault("worktree.create", Refuse("disk full"));
  auto path = Worktree(ctx_, *client_, kBase, kPath);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "tolvar protocol error: disk full");
  EXPECT_TRUE(IsError(path.error(), ErrProtocol));
  EXPECT_TRUE(host_->Requests("worktree.open").empty());
  EXPECT_EQ(client_->RootPane(kPath), "");
}

// When both calls fail, the caller sees the second error, not the "already exists" that led to it.
TEST_F(AgentTest, WorktreeReturnsTheOpenFailureUnchanged) {
  host_->SetFault("worktree.create", Refuse("already exists"));
  host_->SetFault("worktree.open", Refuse("workspace is locked"));
  auto path = Worktree(ctx_, *client_, kBase, kPath);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "tolvar protocol error: workspace is locked");
  EXPECT_TRUE(IsError(path.error(), ErrProtocol));
}

// Each row starts with "old" recorded for the path, which tells a reply that names a pane from one
// that leaves the record alone. An empty path and a null result still count as success.
TEST_F(AgentTest, WorktreeReadsThePathAndPaneFromTheReply) {
  struct Case {
    const char* name;
    const char* result;
    const char* want_path;
    const char* want_pane;  // after "old" was recorded
  };
  static const Case kCases[] = {
      {"only worktree.path", R"({"worktree":{"path":"/elsewhere"}})", "/elsewhere", "old"},
      {"path wins", R"({"path":"/a","worktree":{"path":"/b"},"root_pane":{"pane_id":"p9"}})", "/a", "p9"},
      {"empty pane", R"({"path":"/a","root_pane":{"pane_id":""}})", "/a", "old"},
      {"workspace pane not read", R"({"workspace":{"root_pane":{"pane_id":"p8"}}})", "", "old"},
      {"no result", "null", "", "old"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    client_->RecordRootPane(kPath, "old");
    host_->SetFault("worktree.create", Reply(std::string(R"({"id":"1","result":)") + c.result + "}", 1));
    auto path = Worktree(ctx_, *client_, kBase, kPath);
    ASSERT_TRUE(path) << path.error().Text();
    EXPECT_EQ(*path, c.want_path);
    EXPECT_EQ(client_->RootPane(kPath), c.want_pane);
  }
}

// Each reply has one value of the wrong type. Two of them sit in members that are checked but not
// used, and there "p1" must stay unrecorded, because the whole reply is decoded before the pane is
// recorded.
TEST_F(AgentTest, WorktreeRejectsAReplyOfTheWrongShape) {
  static const char* const kResults[] = {
      R"({"root_pane":{"pane_id":7}})",
      R"({"path":"/a","root_pane":{"pane_id":"p1","agent":false}})",
      R"({"path":"/a","root_pane":{"pane_id":"p1"},"workspace":{"root_pane":{"pane_id":1}}})",
      R"({"path":["/a"],"root_pane":{"pane_id":"p1"}})",
      R"("p1")",
  };
  for (const char* result : kResults) {
    SCOPED_TRACE(result);
    host_->SetFault("worktree.create", Reply(std::string(R"({"id":"1","result":)") + result + "}", 1));
    auto path = Worktree(ctx_, *client_, kBase, kPath);
    ASSERT_FALSE(path);
    // A reply that cannot be decoded is kept apart from a refusal by the host, which is
    // ErrProtocol.
    EXPECT_FALSE(IsError(path.error(), ErrProtocol));
    EXPECT_EQ(client_->RootPane(kPath), "");
    EXPECT_TRUE(host_->Requests("worktree.open").empty());
  }
}

// The worktree opens, but its reply has an empty pane ID, so there is nothing to start in. The
// failure has to come before the first exchange.
TEST_F(AgentTest, StartNeedsARecordedPane) {
  host_->SetFault("worktree.create", Reply(R"({"id":"1","result":{"path":"/x","root_pane":{"pane_id":""}}})"));
  ASSERT_TRUE(Worktree(ctx_, *client_, kBase, kPath));
  host_->ClearRequests();
  auto session = Start();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Text(), std::string("tolvar: no pane recorded for worktree ") + kPath);
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(AgentTest, StartWaitsForAttachAndReturnsTheSession) {
  TolvarPaneScript script;
  // Six times the attach poll of 10 ms, so the first check finds no agent and the start has to
  // poll pane.get more than once.
  script.attach_delay = milliseconds(60);
  script.session_file = "/home/u/.codex/sessions/s.jsonl";
  host_->SetDefaultScript(script);
  const std::string pane = OpenWorktree();

  auto session = Start("codex");
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->PaneID, pane);
  EXPECT_EQ(session->Worktree, kPath);
  EXPECT_EQ(session->Harness, "codex");
  EXPECT_EQ(session->AgentName, "cx-t-7");
  // TolvarID and SessionFile come from the agent.start reply; the four members checked above are
  // set by StartAgent itself.
  EXPECT_EQ(session->TolvarID, host_->Pane(pane)->tolvar_id);
  EXPECT_FALSE(session->TolvarID.empty());
  EXPECT_EQ(session->SessionFile, script.session_file);
  EXPECT_EQ(client_->BoundAgent(pane), "cx-t-7");

  auto starts = host_->Requests("agent.start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].params, (json::Value{{"pane_id", pane}, {"kind", "codex"}, {"name", "cx-t-7"},
                                           {"args", json::Value::array()}}));
  EXPECT_GT(host_->Requests("pane.get").size(), 1u);
  EXPECT_TRUE(host_->Requests("pane.read").empty());  // no trust dialog for codex
}

// Letter case is ignored when the name prefix is chosen, but the host and the Session get the
// harness exactly as the caller wrote it.
TEST_F(AgentTest, StartKeepsTheHarnessNameAsGiven) {
  const std::string pane = OpenWorktree();
  auto session = Start("OpenCode");
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->Harness, "OpenCode");
  EXPECT_EQ(host_->Pane(pane)->kind, "OpenCode");
  EXPECT_EQ(session->AgentName, "oc-t-7");
}

TEST_F(AgentTest, StartRetriesRefusalsWhileTheHostBoots) {
  TolvarPaneScript script;
  script.refuse_start = 2;
  host_->SetDefaultScript(script);
  const std::string pane = OpenWorktree();
  const StartTimings t = Fast();
  const auto began = Clock::now();
  auto session = Start("codex", t);
  ASSERT_TRUE(session) << session.error().Text();
  // Two refusals and one success make three attempts with two pauses between them, hence at least
  // 2 * 20 ms.
  EXPECT_EQ(host_->Pane(pane)->start_attempts, 3);
  EXPECT_GE(Clock::now() - began, 2 * t.boot_retry_delay);
}

// Unlike a refusal, these failures are a broken exchange or a reply that does not decode
// (tolvar_id is a number). Each fault strikes once, so exactly one retry follows.
TEST_F(AgentTest, StartRetriesFailedExchanges) {
  struct Case {
    const char* name;
    TolvarFault fault;
  };
  TolvarFault garbage, hang_up, bad_shape = Reply(R"({"id":"1","result":{"tolvar_id":5}})", 1);
  garbage.garbage = true;
  garbage.times = 1;
  hang_up.hang_up = true;
  hang_up.times = 1;
  const Case cases[] = {{"garbage", garbage}, {"hang-up", hang_up}, {"result of the wrong shape", bad_shape}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const std::string pane = OpenWorktree();
    host_->SetFault("agent.start", c.fault);
    auto session = Start();
    ASSERT_TRUE(session) << session.error().Text();
    EXPECT_EQ(host_->Requests("agent.start").size(), 2u);
    EXPECT_TRUE(host_->Pane(pane)->started);
  }
}

// The client gives up after 100 ms while the answer takes 250 ms, so the first start fails on the
// client's side. The outcome must be the same whether the retry starts the agent or is told that
// it is already running.
TEST_F(AgentTest, StartOutlivesAHostThatAnswersTooLate) {
  client_->Timeout = milliseconds(100);
  const std::string pane = OpenWorktree();
  TolvarFault slow;
  slow.delay = milliseconds(250);
  slow.times = 1;
  host_->SetFault("agent.start", slow);
  auto session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_GE(host_->Requests("agent.start").size(), 2u);
  EXPECT_EQ(session->PaneID, pane);
}

// The first Start leaves an agent running, so each later one is refused with "already". That ends
// the boot loop after one request and goes on to the attach check.
TEST_F(AgentTest, StartFindsAnAgentAlreadyThere) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;  // nullopt: the double's own refusal
  };
  static const Case kCases[] = {{"host's refusal", std::nullopt},
                                {"capital letters", "agent ALREADY running"}};
  const std::string pane = OpenWorktree();
  ASSERT_TRUE(Start());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->ClearRequests();
    if (c.refusal) host_->SetFault("agent.start", Refuse(*c.refusal, 1));
    auto session = Start();
    ASSERT_TRUE(session) << session.error().Text();
    EXPECT_EQ(host_->Requests("agent.start").size(), 1u);
    // A refusal carries no session data, so the members that the reply would have filled stay
    // empty.
    EXPECT_EQ(session->TolvarID, "");
    EXPECT_EQ(session->SessionFile, "");
    EXPECT_EQ(session->PaneID, pane);
    EXPECT_EQ(session->AgentName, "cx-t-7");
  }
}

TEST_F(AgentTest, StartGivesUpWithTheLastStartError) {
  struct Case {
    const char* name;
    TolvarFault fault;
    // The texts for garbage and a hang-up are left open; what matters there is that they are not
    // taken for a refusal by the host.
    const char* want;  // "" : any text
    bool protocol;
  };
  TolvarFault garbage, hang_up;
  garbage.garbage = true;
  hang_up.hang_up = true;
  const Case cases[] = {
      {"refused", Refuse("agent host is still starting"), "tolvar protocol error: agent host is still starting", true},
      {"garbage", garbage, "", false},
      {"hang-up", hang_up, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    OpenWorktree();
    host_->SetFault("agent.start", c.fault);
    const StartTimings t = Fast();
    const auto began = Clock::now();
    auto session = Start("codex", t);
    ASSERT_FALSE(session);
    if (*c.want) {
      EXPECT_EQ(session.error().Text(), c.want);
    }
    EXPECT_EQ(IsError(session.error(), ErrProtocol), c.protocol) << session.error().Text();
    EXPECT_GE(Clock::now() - began, t.boot_retry_window);
    EXPECT_GT(host_->Requests("agent.start").size(), 2u);
    // The attach phase must not begin after a failed boot.
    EXPECT_TRUE(host_->Requests("pane.get").empty());
    // Only this start failed: the client goes on working.
    host_->ClearFaults();
    // Tests that the exchange works, not that an agent is attached: a Result<bool> holding false
    // passes too.
    EXPECT_TRUE(paneAgentAttached(ctx_, *client_, client_->RootPane(kPath)));
  }
}

// "Unknown" with a capital letter counts as attached, since the comparison with "unknown" is
// exact. A missing member behaves like an empty one.
TEST_F(AgentTest, PaneAgentAttachedNeedsAnAgentAndAKnownStatus) {
  struct Case {
    const char* pane;
    bool attached;
  };
  static const Case kCases[] = {
      {R"({"agent":"cx-t-7","agent_status":"idle"})", true},
      {R"({"agent":"cx-t-7","agent_status":"Unknown"})", true},
      {R"({"agent":"cx-t-7","agent_status":"unknown"})", false},
      {R"({"agent":"cx-t-7","agent_status":""})", false},
      {R"({"agent":"cx-t-7"})", false},
      {R"({"agent":"","agent_status":"idle"})", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pane);
    host_->SetFault("pane.get", Reply(std::string(R"({"id":"1","result":{"pane":)") + c.pane + "}}", 1));
    auto attached = paneAgentAttached(ctx_, *client_, "p1");
    ASSERT_TRUE(attached) << attached.error().Text();
    EXPECT_EQ(*attached, c.attached);
  }
  // A failed call must come back as an error and not as "not attached", because StartAgent words
  // its final message by that difference.
  host_->SetFault("pane.get", Refuse("pane not found: p1", 1));
  auto failed = paneAgentAttached(ctx_, *client_, "p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "tolvar protocol error: pane not found: p1");
}

TEST_F(AgentTest, StartFailsWhenNoAgentAttaches) {
  TolvarPaneScript script;
  // Far beyond the 300 ms window, so each check succeeds but finds no agent.
  script.attach_delay = seconds(30);
  host_->SetDefaultScript(script);
  const std::string pane = OpenWorktree();
  const StartTimings t = Fast();
  const auto began = Clock::now();
  auto session = Start("codex", t);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Text(),
            "tolvar: agent.start reported success for pane " + pane + " but no agent attached within 300ms");
  EXPECT_GE(Clock::now() - began, t.agent_attach_window);
  // The binding is made at the very end of a successful start, so a failed one leaves none.
  EXPECT_EQ(client_->BoundAgent(pane), "");
}

TEST_F(AgentTest, StartFailsWhenTheAttachCheckKeepsFailing) {
  const std::string pane = OpenWorktree();
  host_->SetFault("pane.get", Refuse("pane is busy"));
  auto session = Start();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Text(), "tolvar: agent.start reported success for pane " + pane +
                                        " but confirming attach failed: tolvar protocol error: pane is busy");
  // The cause is wrapped and not just quoted, so its kind can still be tested.
  EXPECT_TRUE(IsError(session.error(), ErrProtocol));
}

TEST_F(AgentTest, StartRetriesAFailingAttachCheck) {
  const std::string pane = OpenWorktree();
  host_->SetFault("pane.get", Refuse("pane is busy", 3));
  auto session = Start();
  ASSERT_TRUE(session) << session.error().Text();
  // Three refused checks and the one that succeeds; a failed check must not end the wait early.
  EXPECT_EQ(host_->Requests("pane.get").size(), 4u);
}

// Three spellings of the harness must all lead to the dialog being handled, with exactly one
// answer sent to the pane.
TEST_F(AgentTest, ClaudeTrustDialogIsAnsweredOnce) {
  for (const char* harness : {"claude", "Claude", "CLAUDE"}) {
    SCOPED_TRACE(harness);
    Restart();
    TolvarPaneScript script;
    script.trust_dialog = true;
    host_->SetDefaultScript(script);
    const std::string pane = OpenWorktree();
    auto session = Start(harness);
    ASSERT_TRUE(session) << session.error().Text();
    auto p = host_->Pane(pane);
    EXPECT_EQ(p->sent_text, std::vector<std::string>{"1\n"});
    EXPECT_TRUE(p->trust_answered);
    EXPECT_EQ(session->AgentName, "cl-t-7");
  }
}

// The dialog is on the pane here too, so the missing pane.read requests show that the harness name
// decides, not the screen.
TEST_F(AgentTest, OtherHarnessesAreNotWatchedForTheTrustDialog) {
  TolvarPaneScript script;
  script.trust_dialog = true;
  host_->SetDefaultScript(script);
  const std::string pane = OpenWorktree();
  ASSERT_TRUE(Start("codex"));
  EXPECT_TRUE(host_->Requests("pane.read").empty());
  EXPECT_TRUE(host_->Pane(pane)->sent_text.empty());
}

// With no dialog to answer, the start still succeeds, but only after the full observe window. A
// pane that cannot be read is treated in the same way.
TEST_F(AgentTest, ClaudeWithoutTrustDialogIsWatchedForTheWholeWindow) {
  struct Case {
    const char* name;
    bool reads_fail;
  };
  static const Case kCases[] = {{"dialog never shows", false}, {"pane cannot be read", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Restart();
    const std::string pane = OpenWorktree();
    if (c.reads_fail) host_->SetFault("pane.read", Refuse("no screen"));
    const StartTimings t = Fast();
    const auto began = Clock::now();
    auto session = Start("claude", t);
    ASSERT_TRUE(session) << session.error().Text();
    EXPECT_GE(Clock::now() - began, t.claude_trust_observe_window);
    EXPECT_GT(host_->Requests("pane.read").size(), 2u);
    EXPECT_TRUE(host_->Pane(pane)->sent_text.empty());
  }
}

TEST_F(AgentTest, ClaudeTrustDialogThatStaysFailsTheStart) {
  TolvarPaneScript script;
  script.trust_dialog = true;
  // The answer does not take: the dialog stays on screen.
  script.text = "Accessing workspace:\n\n/repo\n\n1. Yes, I trust this folder\n";
  host_->SetDefaultScript(script);
  const std::string pane = OpenWorktree();
  const StartTimings t = Fast();
  // Bounded, so that answering again and again fails instead of hanging.
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10));
  const auto began = Clock::now();
  auto session = StartAgent(ctx, *client_, kPath, "claude", kTask, t);
  cancel();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Text(), "tolvar: Claude workspace trust prompt did not clear for pane " + pane);
  EXPECT_GE(Clock::now() - began, t.claude_trust_clear_window);
  // One answer, although the dialog was seen again on many later polls.
  EXPECT_EQ(host_->Pane(pane)->sent_text, std::vector<std::string>{"1\n"});
  EXPECT_EQ(client_->BoundAgent(pane), "");
}

// A failed send ends the start at once: there is no second attempt, and the host's error is
// wrapped with the pane ID.
TEST_F(AgentTest, ClaudeTrustAnswerThatCannotBeSentFailsTheStart) {
  TolvarPaneScript script;
  script.trust_dialog = true;
  host_->SetDefaultScript(script);
  const std::string pane = OpenWorktree();
  host_->SetFault("pane.send_text", Refuse("pane is read-only"));
  auto session = Start("claude");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Text(),
            "tolvar: accept Claude workspace trust for pane " + pane + ": tolvar protocol error: pane is read-only");
  EXPECT_TRUE(IsError(session.error(), ErrProtocol));
  EXPECT_EQ(host_->Requests("pane.send_text").size(), 1u);
}

TEST_F(AgentTest, StartEndsWithTheContextWhileWaiting) {
  struct Case {
    const char* name;
    std::function<void(TolvarPaneScript&)> script;
  };
  // One script for each place where StartAgent waits: refused starts, an agent that does not
  // attach, and a dialog that stays. All run as "claude", since the last one needs it.
  const Case cases[] = {
      {"boot", [](TolvarPaneScript& s) { s.refuse_start = 1000; }},
      {"attach", [](TolvarPaneScript& s) { s.attach_delay = seconds(30); }},
      {"trust", [](TolvarPaneScript& s) {
         s.trust_dialog = true;
         s.text = "Accessing workspace: Yes, I trust this folder";
       }},
  };
  StartTimings slow;  // production windows: only the context can end them
  // The pauses are cut so that each loop is well under way when the cancellation comes after 150
  // ms.
  slow.boot_retry_delay = milliseconds(20);
  slow.agent_attach_poll = milliseconds(20);
  slow.claude_trust_poll = milliseconds(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    TolvarPaneScript script;
    c.script(script);
    host_->SetDefaultScript(script);
    OpenWorktree();
    auto [ctx, cancel] = WithCancel(Context::Background());
    const auto began = Clock::now();
    Result<Session> session;
    {
      // The inner scope joins the cancelling thread before the result is examined.
      CancelLater later(cancel, milliseconds(150));
      session = StartAgent(ctx, *client_, kPath, "claude", kTask, slow);
    }
    ASSERT_FALSE(session);
    EXPECT_TRUE(IsError(session.error(), ErrCanceled)) << session.error().Text();
    // The context's own text, without a prefix, in all three phases.
    EXPECT_EQ(session.error().Text(), "context canceled");
    // Well below the shortest production window of 15 s, so a start that merely ran out of time
    // would fail here.
    EXPECT_LT(Clock::now() - began, seconds(5));
  }
}

}  // namespace
}  // namespace velmora::tolvar
