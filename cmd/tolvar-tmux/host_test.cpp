// The tmux agent host for real: a tmux server of its own per test (torn
// down after), the scripted agent in its panes, and the worker's own agent
// host client and pane operations against what the panes really show.
#include "cmd/tolvar-tmux/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "internal/worker/controls.h"
#include "internal/platform/files.h"
#include "internal/tolvar/agent.h"
#include "internal/tolvar/prompt.h"
#include "testing/support/child.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::tmuxhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;

// The tests that send this prompt expect .velmora/done in the worktree afterwards.
constexpr const char* kStartPrompt = "Read TASK.md at the worktree root and execute it.";

// The process ID keeps test programs that run side by side apart, and the counter does so for the
// tests within one program: in process 4242 the first two calls give "vt4242-1" and "vt4242-2".
// Socket and state file paths are built from this name as well.
std::string UniqueServer() {
  static std::atomic<int> n{0};
  return "vt" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Runs the host inside the test process, so a test can call Handle on it directly as well as go
// through client_ and the socket.
class TmuxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unix socket paths are short: keep the socket directly under /tmp.
    socket_ = "/tmp/" + server_ + ".sock";
    HostOptions o;
    o.socket_path = socket_;
    o.server = server_;
    o.scripted_agent = testing::BinDir() + "/velmora-scripted-agent";
    // One second instead of the default three. The checks for "busy" and "idle" on programs that
    // report nothing depend on this span.
    o.settle = seconds(1);
    const std::string scripted = o.scripted_agent;
    // Each kind puts a program with known output in the pane: cat prints back what is typed, pwd
    // shows the directory it was started in, asker stops for a yes or no, and slow takes long
    // enough for a wait to be measured.
    o.agents["cat"] = {"/bin/cat"};
    // exec leaves cat running in the shell's place, so the program does not end once the directory
    // is printed.
    o.agents["pwd"] = {"/bin/sh", "-c", "pwd; exec cat"};
    o.agents["asker"] = {scripted, "--harness", "codex", "--step-delay", "0", "--ask", "Push the branch?"};
    o.agents["slow"] = {scripted, "--harness", "codex", "--step-delay", "700"};
    auto host = TmuxHost::Start(o);
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    client_.Timeout = seconds(10);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed, and then host_ may still be null.
    if (host_) host_->Stop();
    // Whatever happened above, no tmux server outlives the test.
    (void)RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", server_, "kill-server"});
    (void)RemoveFile(socket_ + ".state");
  }

  // A task worktree with its committed TASK.md, opened in the host.
  std::string OpenWorktree(const std::string& task) {
    const std::string wt = dir_.Path("wt/" + task);
    git_.Git(git_.base(), {"worktree", "add", "-q", "-b", "velmora/" + task, wt});
    git_.Commit(wt, {{"TASK.md", "# Task " + task + "\n\nTake notes\n\n- Project: demo\n"}}, "velmora: TASK.md");
    auto opened = tolvar::Worktree(Context::Background(), client_, git_.base(), wt);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure
    // here the caller goes on with wt.
    EXPECT_TRUE(opened) << opened.error().Text();
    return wt;
  }
  // For requests that must succeed: an error reply fails the test and names the method. Requests
  // meant to be refused go through client_.Call instead.
  json::Value Call(const std::string& method, json::Value params) {
    json::Value result;
    auto st = client_.CallValue(Context::Background(), method, &params, &result);
    EXPECT_TRUE(st) << method << ": " << st.error().Text();
    return result;
  }
  Result<std::string> Text(const std::string& pane) { return tolvar::paneText(Context::Background(), client_, pane); }
  // Polls, because output reaches the pane some time after the request that caused it was
  // answered. A failed read counts as "not there yet" and does not fail the test by itself.
  bool Shows(const std::string& pane, const std::string& what, milliseconds within = seconds(10)) {
    return Eventually([&] { return Text(pane).value_or("").find(what) != std::string::npos; }, within);
  }
  // Goes through the worker's own StartAgent, which also picks the agent's name: task "T-1" with
  // kind "slow" gives "agent-t-1", and "T-3" with "claude" gives "cl-t-3". The polls are cut to
  // 100 ms to keep the tests quick.
  Result<tolvar::Session> Start(const std::string& wt, const std::string& kind, const std::string& task) {
    tolvar::StartTimings t;
    t.agent_attach_poll = milliseconds(100);
    t.claude_trust_poll = milliseconds(100);
    t.claude_trust_observe_window = seconds(10);
    return tolvar::StartAgent(Context::Background(), client_, wt, kind, task, t);
  }

  // The order of these members matters: client_ is built from server_, and git_ from dir_, so
  // server_ and dir_ must be declared before them.
  std::string server_ = UniqueServer();
  std::string socket_;
  testing::TempDir dir_;
  testing::GitRepo git_{dir_.Path("git")};
  std::unique_ptr<TmuxHost> host_;
  // Built before SetUp runs, when socket_ is still empty; so the path is put together here again
  // and must match the one SetUp makes.
  tolvar::Client client_{"/tmp/" + server_ + ".sock"};
};

// Takes one pane through its whole life. The order is fixed, as each step builds on the one
// before: open, start, prompt, release, close, open again.
TEST_F(TmuxHostTest, WorktreeAgentPromptWithWaitReadReleaseAndClose) {
  const std::string wt = OpenWorktree("T-1");
  const std::string pane = client_.RootPane(wt);
  ASSERT_FALSE(pane.empty());
  // Opening again: "already exists", then the same workspace through open.
  auto again = tolvar::Worktree(Context::Background(), client_, git_.base(), wt);
  ASSERT_TRUE(again) << again.error().Text();
  // The same ID shows that the second call found the existing workspace; a new session would have
  // brought a pane with a new ID.
  EXPECT_EQ(client_.RootPane(wt), pane);

  auto session = Start(wt, "slow", "T-1");
  ASSERT_TRUE(session) << session.error().Text();
  // The agent takes the place of the shell in the root pane, so no second pane appears.
  EXPECT_EQ(session->PaneID, pane);
  EXPECT_EQ(session->AgentName, "agent-t-1");
  EXPECT_FALSE(session->TolvarID.empty());
  ASSERT_TRUE(Shows(pane, "playing codex"));

  // The wait ends when the agent says its turn is over: its work is done by
  // then, not before (four steps 700 ms apart).
  const auto before = Clock::now();
  auto prompted = tolvar::Prompt(Context::Background(), client_, pane, kStartPrompt, seconds(30));
  ASSERT_TRUE(prompted) << prompted.error().Text();
  // Four steps of 700 ms come to 2800 ms. The bound leaves 300 ms of slack, yet a wait that ended
  // after three steps (2100 ms) would fail.
  EXPECT_GE(Clock::now() - before, milliseconds(2500));
  EXPECT_TRUE(Exists(wt + "/.velmora/done"));
  // This commit must lie on top of the "velmora: TASK.md" one from OpenWorktree. The line end
  // belongs to git's output.
  EXPECT_EQ(git_.Git(wt, {"log", "-1", "--format=%s"}), "notes for T-1\n");
  auto text = Text(pane);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("> Read TASK.md at the worktree root and execute it."), std::string::npos) << *text;
  EXPECT_NE(text->find("Done: created .velmora/done"), std::string::npos) << *text;
  // A target can be a pane ID, as here, or an agent name, as "typist" in the next test.
  EXPECT_EQ(Call("agent.get", {{"target", pane}})["status"], "idle");

  // A prompt of several lines arrives whole, as one paste.
  ASSERT_TRUE(tolvar::Prompt(Context::Background(), client_, pane,
                             "Write ONLY the answers to .velmora-handoff-report.md\n\nthen stop.", seconds(10)));
  EXPECT_TRUE(Exists(wt + "/.velmora-handoff-report.md"));

  Call("pane.release_agent", {{"pane_id", pane}, {"source", "tolvar:codex"}, {"agent", "codex"}});
  auto released = Call("pane.get", {{"pane_id", pane}});
  // Release takes the agent off the pane but leaves the pane: pane.get still succeeds, with an
  // empty name and an unknown status.
  EXPECT_EQ(released["pane"]["agent"], "");
  EXPECT_EQ(released["pane"]["agent_status"], "unknown");
  Call("pane.close", {{"pane_id", pane}});
  json::Value params = {{"pane_id", pane}};
  auto gone = client_.Call(Context::Background(), "pane.get", &params);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsError(gone.error(), tolvar::ErrProtocol)) << gone.error().Text();
  // The client puts "tolvar protocol error: " before the host's own message. Tests that read the
  // reply of Handle see the message without it.
  EXPECT_EQ(gone.error().Text(), "tolvar protocol error: pane not found: " + pane);

  // Closed, the worktree opens afresh.
  ASSERT_TRUE(tolvar::Worktree(Context::Background(), client_, git_.base(), wt));
  // Closing must also drop the workspace kept for this path, or opening it would give back the ID
  // of the closed pane.
  EXPECT_NE(client_.RootPane(wt), pane);
}

TEST_F(TmuxHostTest, TextAndKeysAreTypedAsGivenAndStatusFollowsThePane) {
  const std::string wt = OpenWorktree("T-2");
  const std::string pane = client_.RootPane(wt);
  Call("agent.start", {{"pane_id", pane}, {"kind", "cat"}, {"name", "typist"}, {"args", json::Value::array()}});
  // This file comes into being only if something runs the "#(touch ...)" text below as a command,
  // so its absence is the proof that the text stayed text.
  const std::string marker = dir_.Path("ran");
  // What tmux would otherwise read as a command separator, a format or a
  // shell command must reach the program as typed.
  const std::string kTexts[] = {"semi;", "escaped\\;", "#{pane_id}", "#(touch " + marker + ")", "$HOME ~", "-n", "\xC3\xBC"};
  // The line end is needed: the terminal hands input to cat a line at a time, so without it the
  // text would be echoed but not printed again.
  for (const auto& t : kTexts) Call("pane.send_text", {{"pane_id", pane}, {"text", t + "\n"}});
  // Spells "keys ok" key by key, mixing single characters with named keys; "ENTER" in capitals
  // also covers that case does not matter in names.
  Call("pane.send_keys", {{"pane_id", pane}, {"keys", {"k", "e", "y", "s", "Space", "o", "k", "ENTER"}}});
  // These keys were typed last, so waiting for them also waits for the texts typed before.
  ASSERT_TRUE(Shows(pane, "keys ok"));
  auto text = Text(pane);
  ASSERT_TRUE(text);
  // Each line twice: the terminal echoes it, then the program prints it.
  for (const auto& t : kTexts) EXPECT_NE(("\n" + *text).find("\n" + t + "\n" + t + "\n"), std::string::npos) << t << "\n" << *text;
  EXPECT_FALSE(Exists(marker));

  // Read from the pane: busy while it changes, idle once it stood still.
  EXPECT_EQ(Call("agent.get", {{"target", "typist"}})["status"], "busy");
  EXPECT_TRUE(Eventually([&] { return Call("agent.get", {{"target", "typist"}})["status"] == "idle"; }, seconds(5)));
  // With no report from the program, this wait can end well only once the pane has stood still for
  // the settle time, one of the ten seconds allowed.
  ASSERT_TRUE(tolvar::Prompt(Context::Background(), client_, pane, "hello", seconds(10)));
  EXPECT_EQ(Call("agent.get", {{"target", "typist"}})["status"], "idle") << "the wait outlasted the settle time";
}

// Task IDs end up in the worktree path, which tmux gets as a start
// directory: a trailing ";" would end the command there and "#{...}" would
// be expanded as a format.
TEST_F(TmuxHostTest, AnyTaskIDOpensAndStartsItsAgentInItsOwnWorktree) {
  // Between them these hold one and two trailing ";", a tmux format, both kinds of quote, a
  // variable, a command in backquotes, "&", "|", "%" and a leading "-".
  const std::string kIDs[] = {"T-6;", "T-7;;", "T-8#{session_name}'\"$HOME`id`&|;", "-T9;", "T%1;"};
  for (const std::string& id : kIDs) {
    SCOPED_TRACE(id);
    const std::string wt = OpenWorktree(id);
    const std::string pane = client_.RootPane(wt);
    ASSERT_FALSE(pane.empty());
    // agentName makes a name that agent.start accepts; the raw ID would be refused, since names
    // may hold only letters, digits, '_', '-' and '.'.
    Call("agent.start", {{"pane_id", pane}, {"kind", "pwd"}, {"name", tolvar::agentName("codex", id)}});
    // Looks for the path as a whole line, so one that was cut short or expanded does not pass. The
    // "\n" put before the text lets the pane's first line match too.
    EXPECT_TRUE(Eventually([&] { return ("\n" + Text(pane).value_or("")).find("\n" + wt + "\n") != std::string::npos; },
                           seconds(10)))
        << Text(pane).value_or("");
  }
}

// tmux numbers panes from %0 again when its server restarts: an ID the
// host gave out before must find nothing, never the new pane.
TEST_F(TmuxHostTest, APaneIDOutlivesARestartOfTheTmuxServerAndNamesNothingAfterIt) {
  const std::string a = client_.RootPane(OpenWorktree("T-10"));
  Call("agent.start", {{"pane_id", a}, {"kind", "cat"}, {"name", "typist-a"}});
  // Done past the host, which keeps running and still has a in its tables; it has to notice the
  // loss by itself when the next requests come.
  ASSERT_TRUE(RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", server_, "kill-server"}));

  // The old tmux server is gone, so this also needs the host to bring up a new one.
  const std::string wt_b = OpenWorktree("T-11");
  const std::string b = client_.RootPane(wt_b);
  ASSERT_FALSE(b.empty());
  EXPECT_NE(b, a);
  Call("agent.start", {{"pane_id", b}, {"kind", "cat"}, {"name", "typist-b"}});
  for (const char* method : {"pane.get", "pane.read", "pane.send_text", "pane.send_keys", "pane.release_agent"}) {
    SCOPED_TRACE(method);
    // One set of params serves all the methods in the loop. Each must fail on the pane ID,
    // whatever else it reads.
    json::Value params = {{"pane_id", a}, {"text", "from A\n"}, {"keys", {"Enter"}}};
    auto refused = client_.Call(Context::Background(), method, &params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "tolvar protocol error: pane not found: " + a);
  }
  json::Value agent = {{"target", "typist-a"}};
  // The agent's name has to go together with its pane.
  EXPECT_FALSE(client_.Call(Context::Background(), "agent.get", &agent));
  // Kept out of the loop because its outcome is left open. What counts is that it does not touch
  // b, which the checks below show.
  json::Value close = {{"pane_id", a}};
  (void)client_.Call(Context::Background(), "pane.close", &close);

  auto pane_b = Call("pane.get", {{"pane_id", b}});
  EXPECT_EQ(pane_b["pane"]["worktree"], wt_b);
  EXPECT_EQ(pane_b["pane"]["agent"], "typist-b");
  EXPECT_EQ(Text(b).value_or("").find("from A"), std::string::npos) << "A's input reached B";
}

TEST_F(TmuxHostTest, WorkerAnswersClaudeTrustDialogOnRealPaneText) {
  const std::string wt = OpenWorktree("T-3");
  const std::string pane = client_.RootPane(wt);
  auto session = Start(wt, "claude", "T-3");
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->AgentName, "cl-t-3");
  auto text = Text(pane);
  ASSERT_TRUE(text);
  // The dialog must have been answered by the time Start returns; otherwise the prompt below would
  // meet it instead of the agent.
  EXPECT_FALSE(tolvar::claudeWorkspaceTrustPrompt(*text)) << *text;
  EXPECT_NE(text->find("velmora scripted agent, playing claude"), std::string::npos) << *text;
  ASSERT_TRUE(tolvar::Prompt(Context::Background(), client_, pane, kStartPrompt, seconds(30)));
  EXPECT_TRUE(Exists(wt + "/.velmora/done"));
}

TEST_F(TmuxHostTest, PermissionPromptHoldsTheAgentUntilTheWorkersGrantIsTyped) {
  const std::string wt = OpenWorktree("T-4");
  const std::string pane = client_.RootPane(wt);
  ASSERT_TRUE(Start(wt, "asker", "T-4"));
  // A zero wait returns without waiting for the turn to end. A longer one would run into its
  // timeout, because the asker stops at its question.
  ASSERT_TRUE(tolvar::Prompt(Context::Background(), client_, pane, kStartPrompt, Duration::zero()));
  ASSERT_TRUE(Shows(pane, "[y/n]")) << Text(pane).value_or("");
  auto text = Text(pane);
  ASSERT_TRUE(text);
  EXPECT_EQ(Call("agent.get", {{"target", pane}})["status"], "busy") << "held inside its turn";
  EXPECT_FALSE(Exists(wt + "/.velmora/done"));
  // This refusal comes from the worker's Prompt and not from the host, as the missing "protocol
  // error" in its text shows.
  auto refused = tolvar::Prompt(Context::Background(), client_, pane, "anything", Duration::zero());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "tolvar: refusing prompt while pane " + pane + " shows a permission dialog");

  // The answer is worked out from the pane's text, as the worker does it, and then typed like any
  // other input.
  auto answer = daemon::approvalResponse(*text, "grant_approval");
  ASSERT_TRUE(answer) << *text;
  EXPECT_EQ(answer->Text, "y\n");
  Call("pane.send_text", {{"pane_id", pane}, {"text", answer->Text}});
  ASSERT_TRUE(Eventually([&] { return Exists(wt + "/.velmora/done"); }, seconds(10))) << Text(pane).value_or("");
  ASSERT_TRUE(Shows(pane, "Allowed: Push the branch?"));
  // The question itself is still on the screen, in the line "Allowed: Push the branch?", so this
  // checks that an answered dialog is told from an open one.
  EXPECT_FALSE(daemon::approvalResponse(Text(pane).value_or(""), "grant_approval")) << "the dialog is gone";
}

TEST_F(TmuxHostTest, BadRequestsGetErrorRepliesAndTheHostServesOn) {
  const std::string wt = OpenWorktree("T-5");
  const std::string pane = client_.RootPane(wt);
  struct Case {
    const char* name;
    std::string request;
    std::string message;
  };
  // Most pane cases use a live pane, so that the error comes from the field under test. "negative
  // wait" names a target that does not exist and so also pins that the wait is checked before the
  // target is looked up. "prompt without an agent" relies on the refused agent.start cases above
  // it having attached nothing.
  const Case kCases[] = {
      {"not JSON", "hello", "request is not a JSON object"},
      {"no method", R"({"id":"1"})", "method is required"},
      {"unknown method", R"({"id":"1","method":"pane.explode","params":{}})", "unknown method: pane.explode"},
      {"params not an object", R"({"id":"1","method":"pane.get","params":[1]})", "params must be an object"},
      {"missing pane", R"({"id":"1","method":"pane.get","params":{}})", "pane_id is required"},
      {"pane of the wrong type", R"({"id":"1","method":"pane.read","params":{"pane_id":7}})", "pane_id must be a string"},
      {"unknown pane", R"({"id":"1","method":"pane.get","params":{"pane_id":"%999"}})", "pane not found: %999"},
      {"a target that is not ours", R"({"id":"1","method":"pane.send_text","params":{"pane_id":"=x:0.0","text":"a"}})",
       "pane not found: =x:0.0"},
      {"relative worktree", R"({"id":"1","method":"worktree.create","params":{"path":"wt"}})",
       "path must be absolute: \"wt\""},
      {"no such directory", R"({"id":"1","method":"worktree.create","params":{"path":"/nonexistent/x"}})",
       "not a directory: /nonexistent/x"},
      {"unknown kind", R"({"id":"1","method":"agent.start","params":{"pane_id":")" + pane + R"(","kind":"vim","name":"a"}})",
       "no agent command for kind \"vim\"; configure one with --agent vim=COMMAND"},
      {"agent name with blanks", R"({"id":"1","method":"agent.start","params":{"pane_id":")" + pane + R"(","kind":"cat","name":"a b"}})",
       "name must be 1 to 64 letters, digits, '_', '-' or '.': \"a b\""},
      {"args not strings", R"({"id":"1","method":"agent.start","params":{"pane_id":")" + pane + R"(","kind":"cat","name":"a","args":[1]}})",
       "args must be an array of strings"},
      {"text not a string", R"({"id":"1","method":"pane.send_text","params":{"pane_id":")" + pane + R"(","text":1}})",
       "text must be a string"},
      {"unknown key", R"({"id":"1","method":"pane.send_keys","params":{"pane_id":")" + pane + R"(","keys":["rm -rf"]}})",
       "unknown key \"rm -rf\""},
      {"no keys", R"({"id":"1","method":"pane.send_keys","params":{"pane_id":")" + pane + R"(","keys":[]}})",
       "keys must not be empty"},
      {"prompt without an agent", R"({"id":"1","method":"agent.prompt","params":{"target":")" + pane + R"(","text":"hi"}})",
       "no agent attached to pane " + pane},
      {"negative wait", R"({"id":"1","method":"agent.prompt","params":{"target":"x","text":"hi","wait":{"until":["idle"],"timeout_ms":-1}}})",
       "wait.timeout_ms must be a non-negative integer"},
      {"unknown source", R"({"id":"1","method":"pane.read","params":{"pane_id":")" + pane + R"(","source":"all"}})",
       "source must be \"recent\" or \"visible\": \"all\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Handle gives the host's reply as it is, so the messages can be compared in full.
    auto reply = json::ParseFirst(host_->Handle(c.request));
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->contains("error")) << reply->dump();
    EXPECT_EQ((*reply)["error"]["message"], c.message);
  }
  // Over the socket too, and the host still answers afterwards.
  auto conn = DialUnix(socket_, seconds(2));
  ASSERT_TRUE(conn);
  // Written by hand, since client_ sends well-formed requests. The object breaks off after its key
  // while the connection stays open, so the host must answer without waiting for the rest.
  ASSERT_TRUE(conn->WriteAll("{\"id\":\n"));
  auto reply = tolvar::ReadValue(*conn);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_NE(reply->find("request is not a JSON object"), std::string::npos) << *reply;
  // Goes over a connection of its own, as the host takes one request on each.
  ASSERT_TRUE(client_.CheckProtocol(Context::Background(), "17"));
}

// The host program, killed and started again: the panes its state file
// names and tmux still has are taken back as they were; a pane it marked
// but cannot vouch for (its state was lost) is ended with its session, and
// what another made is left alone. The program runs without a UTF-8 locale,
// as under a service manager.
class TmuxHostRestart : public ::testing::Test {
 protected:
  void TearDown() override {
    // SIGTERM lets the host stop in order. The tmux server is ended separately, because a host
    // that was killed leaves it and its panes running.
    if (host_) host_->Signal(SIGTERM), (void)host_->Wait(seconds(10));
    (void)RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", server_, "kill-server"});
    (void)RemoveFile(state_);
  }
  // Starts the host, or kills and restarts a running one. SIGKILL gives it no chance to clean up,
  // and the Wait makes sure it is gone before the next one takes the same socket path.
  void StartHost() {
    if (host_) host_->Signal(SIGKILL), (void)host_->Wait(seconds(10));
    // Each run logs to its own file, host-1.log, then host-2.log, so that Log() and WaitForLog
    // cannot match a line from an earlier run.
    host_ = std::make_unique<testing::Child>(
        std::vector<std::string>{testing::BinDir() + "/tolvar-tmux", "--socket", socket_, "--tmux-name", server_,
                                 "--agent", "cat=/bin/cat"},
        std::map<std::string, std::string>{{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir_.path()}},
        dir_.Path("host-" + std::to_string(++runs_) + ".log"));
    // In a helper, ASSERT only returns from the helper; the test that called it goes on.
    ASSERT_TRUE(host_->WaitForLog("listening on", seconds(10))) << host_->Log();
  }
  // A plain directory will do, without a git repository, since the only agent started here is cat.
  std::string Open(const std::string& task) {
    const std::string wt = dir_.Path("wt/" + task);
    EXPECT_TRUE(MkdirAll(wt));
    EXPECT_TRUE(tolvar::Worktree(Context::Background(), client_, "/", wt));
    return client_.RootPane(wt);
  }
  // Hands an error back instead of failing the test, because some panes asked for here must be
  // gone.
  Result<json::Value> Get(const std::string& pane) {
    json::Value params = {{"pane_id", pane}}, result;
    VELMORA_TRY(client_.CallValue(Context::Background(), "pane.get", &params, &result));
    return result["pane"];
  }
  // Asks tmux itself and not the host. A failing command gives "", so a server without sessions
  // and no server at all look the same.
  std::string Sessions() {
    return RunOutput(Context::Background(), DefaultRunner(),
                     {"tmux", "-L", server_, "list-sessions", "-F", "#{session_name}"})
        .value_or("");
  }

  // socket_, state_ and client_ are each built from a member above them, so this order must stay.
  std::string server_ = UniqueServer();
  std::string socket_ = "/tmp/" + server_ + ".sock";
  std::string state_ = socket_ + ".state";
  testing::TempDir dir_;
  tolvar::Client client_{socket_};
  std::unique_ptr<testing::Child> host_;
  int runs_ = 0;
};

TEST_F(TmuxHostRestart, AKilledHostTakesBackItsPanesAndEndsWhatItCannotVouchFor) {
  StartHost();
  const std::string a = Open("T-1");
  json::Value start = {{"pane_id", a}, {"kind", "cat"}, {"name", "typist"}};
  ASSERT_TRUE(client_.Call(Context::Background(), "agent.start", &start));
  // "\xC3\xBC" is one letter, "ü", in two bytes of UTF-8. It checks that text outside ASCII
  // survives a host that runs without a UTF-8 locale.
  json::Value typed = {{"pane_id", a}, {"text", "before \xC3\xBC\n"}};
  ASSERT_TRUE(client_.Call(Context::Background(), "pane.send_text", &typed));

  // Kills the first host; the pane and its cat live on in the tmux server.
  StartHost();
  EXPECT_NE(host_->Log().find("took back pane " + a), std::string::npos) << host_->Log();
  auto pane = Get(a);
  ASSERT_TRUE(pane) << pane.error().Text();
  EXPECT_EQ((*pane)["agent"], "typist");
  EXPECT_EQ((*pane)["worktree"], dir_.Path("wt/T-1"));
  typed["text"] = "after\n";
  ASSERT_TRUE(client_.Call(Context::Background(), "pane.send_text", &typed));
  // Each line shows twice, once as echo and once from cat. The lines from before the kill must
  // still stand above the new ones, which shows that the same pane goes on.
  EXPECT_TRUE(Eventually([&] { return tolvar::paneText(Context::Background(), client_, a).value_or("").find(
                                          "before \xC3\xBC\nbefore \xC3\xBC\nafter\nafter\n") != std::string::npos; },
                         seconds(5)));
  const std::string b = Open("T-2");
  EXPECT_NE(b, a) << "IDs go on from the last run";

  // Killed with its state lost: nothing of it can be vouched for.
  StartHost();
  // The next StartHost uses SIGKILL, so the running host cannot write the file again as it ends.
  ASSERT_TRUE(RemoveFile(state_));
  StartHost();
  // Both sessions carry the host's mark, but no record names their panes any more, so both must
  // have been ended.
  EXPECT_EQ(Sessions(), "") << host_->Log();
  for (const auto& p : {a, b}) {
    auto gone = Get(p);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().Text(), "tolvar protocol error: pane not found: " + p);
  }

  // Killed together with its tmux server: what tmux now numbers %0 is
  // another's, and stays.
  const std::string c = Open("T-3");
  // Killed here and not by StartHost, because the tmux server has to be replaced while no host
  // runs.
  host_->Signal(SIGKILL);
  (void)host_->Wait(seconds(10));
  ASSERT_TRUE(RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", server_, "kill-server"}));
  // The old server may still be on its way out.
  ASSERT_TRUE(Eventually([&] { return bool(RunOutput(Context::Background(), DefaultRunner(),
                                                     {"tmux", "-L", server_, "-f", "/dev/null", "new-session", "-d",
                                                      "-s", "someone"})); },
                         seconds(5)));
  StartHost();
  // The state file still names c and its tmux pane, and the new server may well have a pane of
  // that number. Only the missing mark tells the host that it is not c.
  EXPECT_FALSE(Get(c));
  EXPECT_EQ(Sessions(), "someone\n");
}

TEST(TmuxHostStart, MissingTmuxIsAClearStartUpError) {
  testing::TempDir dir;
  const char* old = std::getenv("PATH");
  // Copied at once, because the setenv below may make the pointer from getenv invalid.
  const std::string saved = old ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  // PATH is changed only around this call and put back before the first check, so a failing ASSERT
  // cannot leave it changed for later tests.
  auto host = TmuxHost::Start({.socket_path = dir.Path("h.sock"), .server = UniqueServer()});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().Text(), "tmux not found in PATH: install the tmux package");
  // tmux is looked for before the socket is made, so this failure leaves no socket file.
  EXPECT_FALSE(Exists(dir.Path("h.sock")));
}

TEST_F(TmuxHostTest, AHostThatCannotListenLeavesTheLiveOnesSocketAlone) {
  // Same socket and same tmux server as the host that SetUp started.
  HostOptions o;
  o.socket_path = socket_;
  o.server = server_;
  auto second = TmuxHost::Start(o);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("Address already in use"), std::string::npos) << second.error().Text();
  // The failed start must not remove the socket file while clearing up, since it belongs to the
  // first host.
  EXPECT_TRUE(Exists(socket_));
  EXPECT_TRUE(client_.CheckProtocol(Context::Background(), "17")) << "the first host still answers";
}

TEST(TmuxHostStart, CommandsSplitIntoWordsWithoutAShell) {
  struct Case {
    const char* command;
    std::vector<std::string> words;
  };
  // In the third case the quotes begin in the middle of a word: --x="a \"b\" c" gives the single
  // word --x=a "b" c. In the last one the variable, the ";" and the backquotes stay plain
  // characters.
  const Case kCases[] = {
      {"claude", {"claude"}},
      {"  codex  --full-auto ", {"codex", "--full-auto"}},
      {"agent --ask 'Push it?' --x=\"a \\\"b\\\" c\"", {"agent", "--ask", "Push it?", "--x=a \"b\" c"}},
      {"run $HOME;ls `id` |x", {"run", "$HOME;ls", "`id`", "|x"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    auto words = SplitCommand(c.command);
    ASSERT_TRUE(words) << words.error().Text();
    EXPECT_EQ(*words, c.words);
  }
  EXPECT_EQ(SplitCommand("a 'b").error().Text(), "unterminated quote");
  EXPECT_EQ(SplitCommand("  ").error().Text(), "empty command");
  for (const char* k : {"Enter", "ENTER", "C-c", "M-S-Up", "F12", "y", ";", "BSpace"}) EXPECT_TRUE(KnownKey(k)) << k;
  // "-" is the one entry here that must be accepted, being a printable character by itself. "C-"
  // is a prefix with no key after it, and "F13" lies past the last function key.
  for (const char* k : {"", "hello", "C-", "F13", "\t", "-"}) EXPECT_EQ(KnownKey(k), std::string(k) == "-") << k;
}

}  // namespace
}  // namespace velmora::tmuxhost
