/*
 * Runs the in-memory agent host behind a real Unix socket and checks both its JSON replies and the
 * state its C++ accessors give back. Exchange opens one connection per request, and the fixture's
 * Call adds the check that the exchange itself worked, so tests look only at result or error.
 * Every fixture test starts a fresh host in its own temporary directory, which is why literal IDs
 * such as p1 and a1 can be expected. Calls within a test build on each other: scripts and faults
 * are set before the request they shape. The stop test uses no fixture, as it shuts the host down
 * while clients are still stuck.
 */
#include "testing/doubles/tolvar/tolvar_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/socket.h"
#include "internal/tolvar/methods.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// When transport is set, the other two members keep their defaults and say nothing about the host.
struct Reply {
  json::Value result;
  std::string error;  // the error message, "" on success
  std::string transport;  // set when the exchange itself failed
};

// One exchange by hand, so that the double is tested without the client.
Reply Exchange(const std::string& address, std::string_view method,
               const json::Value& params = json::Value::object()) {
  Reply out;
  auto conn = DialUnix(address, seconds(2));
  if (!conn) {
    out.transport = conn.error().Text();
    return out;
  }
  // One absolute deadline covers the write and all the reads together, so a reply that trickles
  // without end still returns here after about 10 seconds.
  conn->SetDeadline(Clock::now() + seconds(10));
  // The lifecycle test compares the raw bytes of such a request, so a change to the id or the
  // members must be made there too.
  json::Value req = {{"id", "7"}, {"method", std::string(method)}, {"params", params}};
  if (auto st = conn->WriteAll(json::Encode(req) + "\n"); !st) {
    out.transport = st.error().Text();
    return out;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = conn->ReadSome(buf, sizeof buf);
    if (!n) {
      out.transport = n.error().Text();
      return out;
    }
    // The end of the reply is the host closing the connection, not a newline; a connection left
    // open runs into the deadline and is reported as a transport failure.
    if (*n == 0) break;
    text.append(buf, *n);
  }
  auto v = json::Parse(text);
  if (!v) {
    // Cut to 80 bytes so that a very long reply does not flood the test output.
    out.transport = "bad reply: " + text.substr(0, 80);
    return out;
  }
  if (v->contains("error")) out.error = (*v)["error"].value("message", "");
  if (v->contains("result")) out.result = (*v)["result"];
  return out;
}

class TolvarDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = TolvarDouble::Start(dir_.Path("host.sock"));
    // A fatal failure in SetUp makes gtest skip the test body, so tests never use a null host_.
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
  }
  Reply Call(std::string_view method, const json::Value& params = json::Value::object()) {
    Reply r = Exchange(host_->address(), method, params);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns a Reply.
    EXPECT_EQ(r.transport, "") << method;
    return r;
  }
  // A worktree with a started agent; returns its pane.
  std::string StartedPane(const std::string& path, const std::string& name) {
    Reply wt = Call(tolvar::kWorktreeCreate, {{"cwd", "/base"}, {"path", path}});
    std::string pane = wt.result["root_pane"]["pane_id"];
    Reply st = Call(tolvar::kAgentStart,
                    {{"pane_id", pane}, {"kind", "claude"}, {"name", name}, {"args", json::Value::array()}});
    EXPECT_EQ(st.error, "");
    return pane;
  }

  // Declared before host_ and so destroyed after it: the directory that holds the socket outlives
  // the host serving on it.
  TempDir dir_;
  std::unique_ptr<TolvarDouble> host_;
};

TEST_F(TolvarDoubleTest, WorktreeAgentAndPaneLifecycle) {
  Reply ping = Call(tolvar::kPing);
  EXPECT_EQ(ping.result, (json::Value{{"protocol", 17}, {"version", "test"}}));

  json::Value wt = {{"cwd", "/base"}, {"path", "/wt/a"}};
  EXPECT_EQ(Call(tolvar::kWorktreeCreate, wt).result["root_pane"]["pane_id"], "p1");
  EXPECT_EQ(Call(tolvar::kWorktreeCreate, wt).error, "worktree already exists");
  Reply open = Call(tolvar::kWorktreeOpen, wt);
  EXPECT_EQ(open.result["path"], "/wt/a");
  EXPECT_EQ(open.result["root_pane"]["pane_id"], "p1");

  // Set while p1 exists but before agent.start, since that is the reply that announces the session
  // file.
  host_->SetPaneScript("p1", TolvarPaneScript{.session_file = "/home/u/s.jsonl"});
  json::Value start = {{"pane_id", "p1"}, {"kind", "claude"}, {"name", "cl-t1"},
                       {"args", json::Value::array()}};
  Reply started = Call(tolvar::kAgentStart, start);
  EXPECT_EQ(started.result["tolvar_id"], "a1");
  EXPECT_EQ(started.result["session_file"], "/home/u/s.jsonl");
  EXPECT_EQ(Call(tolvar::kAgentStart, start).error, "agent already started");

  EXPECT_EQ(Call(tolvar::kPaneGet, {{"pane_id", "p1"}}).result,
            (json::Value{{"pane", {{"pane_id", "p1"}, {"worktree", "/wt/a"}, {"agent", "cl-t1"}, {"agent_status", "idle"}}}}));
  host_->SetPaneText("p1", "hello pane");
  EXPECT_EQ(Call(tolvar::kPaneRead, {{"pane_id", "p1"}, {"source", "recent"}}).result["read"]["text"],
            "hello pane");
  // A target may be an agent name or a pane ID; both prompts end up in p1's list, in the order
  // sent.
  EXPECT_EQ(Call(tolvar::kAgentPrompt, {{"target", "cl-t1"}, {"text", "do it"}}).error, "");
  EXPECT_EQ(Call(tolvar::kAgentPrompt, {{"target", "p1"}, {"text", "again"}}).error, "");
  EXPECT_EQ(Call(tolvar::kPaneSendKeys, {{"pane_id", "p1"}, {"keys", {"Down", "Enter"}}}).error, "");
  host_->SetAgentStatus("p1", "busy");
  EXPECT_EQ(Call(tolvar::kAgentGet, {{"target", "p1"}}).result["status"], "busy");
  EXPECT_EQ(Call(tolvar::kPaneReleaseAgent, {{"pane_id", "p1"}, {"source", "tolvar:claude"}, {"agent", "claude"}})
                .error,
            "");
  // The pane outlives its agent: it still answers after the release, but with "unknown" in place
  // of the "busy" set above.
  EXPECT_EQ(Call(tolvar::kPaneGet, {{"pane_id", "p1"}}).result["pane"]["agent_status"], "unknown");
  EXPECT_EQ(Call(tolvar::kPaneClose, {{"pane_id", "p1"}}).error, "");
  EXPECT_EQ(Call(tolvar::kPaneGet, {{"pane_id", "p1"}}).error, "pane not found: p1");
  // The worktree outlives its root pane, so opening it again makes a new one. It is p2 because p1
  // is not reused, and because neither the refused create nor the first open used up a number.
  EXPECT_EQ(Call(tolvar::kWorktreeOpen, wt).result["root_pane"]["pane_id"], "p2");

  // The accessor still returns a closed pane, although pane.get refuses it, so its history can be
  // checked afterwards.
  auto pane = host_->Pane("p1");
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->prompts, (std::vector<std::string>{"do it", "again"}));
  EXPECT_EQ(pane->sent_keys, (std::vector<std::vector<std::string>>{{"Down", "Enter"}}));
  EXPECT_TRUE(pane->closed);
  EXPECT_EQ(host_->Requests(tolvar::kAgentPrompt).size(), 2u);
  EXPECT_EQ(host_->Requests().front().raw,
            "{\"id\":\"7\",\"method\":\"ping\",\"params\":{}}\n");
}

TEST_F(TolvarDoubleTest, ScriptedAgent) {
  // Must come before the worktree is created, as the default script reaches only panes made later.
  // The steps below use up its settings one at a time: two refused starts, the attach delay, the
  // trust dialog, one refused prompt, then the busy time.
  host_->SetDefaultScript(TolvarPaneScript{.attach_delay = milliseconds(600),
                                           .refuse_start = 2,
                                           .trust_dialog = true,
                                           .refuse_prompts = 1,
                                           .busy_after_prompt = milliseconds(400)});
  Call(tolvar::kWorktreeCreate, {{"cwd", "/base"}, {"path", "/wt/b"}});
  json::Value start = {{"pane_id", "p1"}, {"kind", "claude"}, {"name", "cl-b"}, {"args", json::Value::array()}};
  EXPECT_EQ(Call(tolvar::kAgentStart, start).error, "agent host is still starting");
  EXPECT_EQ(Call(tolvar::kAgentStart, start).error, "agent host is still starting");
  EXPECT_EQ(Call(tolvar::kAgentStart, start).error, "");

  // Has to run within 600 ms of the successful start, while the agent is not yet attached.
  EXPECT_EQ(Call(tolvar::kPaneGet, {{"pane_id", "p1"}}).result["pane"],
            (json::Value{{"pane_id", "p1"}, {"worktree", "/wt/b"}, {"agent", ""}, {"agent_status", "unknown"}}));
  std::this_thread::sleep_for(milliseconds(650));
  EXPECT_EQ(Call(tolvar::kPaneGet, {{"pane_id", "p1"}}).result["pane"]["agent"], "cl-b");

  std::string text = Call(tolvar::kPaneRead, {{"pane_id", "p1"}}).result["read"]["text"];
  for (const char* needle : {"Accessing workspace:", "/wt/b", "Yes, I trust this folder",
                             "Do you trust the files in this folder?", "1. Yes, proceed"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  // Any text other than "1\n" leaves the dialog up.
  Call(tolvar::kPaneSendText, {{"pane_id", "p1"}, {"text", "2"}});
  EXPECT_TRUE(host_->Pane("p1")->trust_pending);
  Call(tolvar::kPaneSendText, {{"pane_id", "p1"}, {"text", "1\n"}});
  // With the dialog answered, reading falls back to the pane's own text, which this script leaves
  // empty.
  EXPECT_EQ(Call(tolvar::kPaneRead, {{"pane_id", "p1"}}).result["read"]["text"], "");

  json::Value prompt = {{"target", "cl-b"},
                        {"text", "go"},
                        {"wait", {{"until", {"idle"}}, {"timeout_ms", 5000}}}};
  EXPECT_EQ(Call(tolvar::kAgentPrompt, prompt).error, "agent is not ready for a prompt");
  // Timed from after the refused attempt, so only the accepted prompt is measured. It makes the
  // agent busy for 400 ms: the lower bound of 350 ms leaves some slack, and the upper bound of 3 s
  // shows that the reply did not come from the 5000 ms timeout.
  auto begin = Clock::now();
  EXPECT_EQ(Call(tolvar::kAgentPrompt, prompt).error, "");
  auto waited = Clock::now() - begin;
  EXPECT_GE(waited, milliseconds(350));  // answered once the agent went idle
  EXPECT_LT(waited, seconds(3));
  // The refused attempt does not count as delivered.
  EXPECT_EQ(host_->Pane("p1")->prompts, std::vector<std::string>{"go"});

  // Replaces the whole script of a live pane; settings not named here go back to their defaults.
  host_->SetPaneScript("p1", TolvarPaneScript{.permission_dialog = true});
  text = Call(tolvar::kPaneRead, {{"pane_id", "p1"}}).result["read"]["text"];
  EXPECT_NE(text.find("Permission required"), std::string::npos);

  host_->SetPaneScript("p1", TolvarPaneScript{.text = "kept", .read_error = "pane is detached"});
  EXPECT_EQ(Call(tolvar::kPaneRead, {{"pane_id", "p1"}}).error, "pane is detached");
  EXPECT_EQ(Call(tolvar::kPaneSendText, {{"pane_id", "p1"}, {"text", "y\n"}}).error, "") << "only reading fails";
}

TEST_F(TolvarDoubleTest, ControlMethodsScriptAnotherProcess) {
  // Without a pane_id this changes the default script, so it has to precede StartedPane.
  EXPECT_EQ(Call("_double.script", {{"attach_delay_ms", 0}, {"agent_status", "blocked"},
                                    {"text", "prompt> "}, {"session_file", "/s.jsonl"}})
                .error,
            "");
  // With times at 1 the fault is used up by the first pane.read; the second one below gets the
  // scripted text.
  EXPECT_EQ(Call("_double.fault", {{"method", std::string(tolvar::kPaneRead)}, {"refuse", "no tty"}, {"times", 1}}).error,
            "");
  EXPECT_EQ(Call("_double.set_protocol", {{"protocol", "16"}, {"version", "old"}}).error, "");
  std::string pane = StartedPane("/wt/c", "cx-c");

  // The protocol comes back with the JSON type it was given, here a string where the default is
  // the number 17.
  EXPECT_EQ(Call(tolvar::kPing).result["protocol"], "16");
  EXPECT_EQ(Call(tolvar::kPaneRead, {{"pane_id", pane}}).error, "no tty");
  EXPECT_EQ(Call(tolvar::kPaneRead, {{"pane_id", pane}}).result["read"]["text"], "prompt> ");
  EXPECT_EQ(Call(tolvar::kPaneGet, {{"pane_id", pane}}).result["pane"]["agent_status"], "blocked");
  EXPECT_EQ(Call("_double.set_pane_text", {{"pane_id", pane}, {"text", "new"}}).error, "");
  EXPECT_EQ(Call("_double.set_agent_status", {{"pane_id", pane}, {"status", "idle"}}).error, "");

  Reply state = Call("_double.state");
  ASSERT_EQ(state.result["panes"].size(), 1u);
  EXPECT_EQ(state.result["panes"][0]["text"], "new");
  EXPECT_EQ(state.result["panes"][0]["agent_status"], "idle");
  EXPECT_EQ(state.result["worktrees"]["/wt/c"], pane);

  // Control calls are not recorded; only the traffic under test is.
  Reply requests = Call("_double.requests");
  std::vector<std::string> recorded;
  for (const auto& r : requests.result["requests"]) recorded.push_back(r["method"]);
  // These views point into recorded, so it is filled completely first; growing it afterwards could
  // leave them dangling.
  const std::vector<std::string_view> methods(recorded.begin(), recorded.end());
  // The refused pane.read is recorded as well, hence two of them.
  EXPECT_EQ(methods, (std::vector<std::string_view>{tolvar::kWorktreeCreate, tolvar::kAgentStart, tolvar::kPing,
                                                    tolvar::kPaneRead, tolvar::kPaneRead, tolvar::kPaneGet}));
  EXPECT_EQ(Call("_double.nope").error, "unknown control method: _double.nope");
  EXPECT_EQ(Call("pane.nope").error, "unknown method: pane.nope");
}

TEST(TolvarDoubleStopTest, StopEndsStuckConnectionsAtOnce) {
  TempDir dir;
  auto host = TolvarDouble::Start(dir.Path("host.sock"));
  ASSERT_TRUE(host) << host.error().Text();
  (*host)->SetFault(tolvar::kPing, TolvarFault{.delay = seconds(60)});
  (*host)->SetFault(tolvar::kPaneRead, TolvarFault{.endless = true});

  // The three clients get stuck in different places: this one before any request, ping in its 60 s
  // delay, and pane.read in the middle of a reply.
  auto silent = DialUnix((*host)->address(), seconds(1));  // never sends a request
  ASSERT_TRUE(silent);
  std::vector<std::thread> clients;
  for (std::string_view method : {tolvar::kPing, tolvar::kPaneRead}) {
    clients.emplace_back([&, method] { Exchange((*host)->address(), method); });
  }
  // Bounded: clients that fail to connect must fail the test, not hang it.
  for (auto until = Clock::now() + seconds(10); (*host)->Requests().size() < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Not an ASSERT: returning here would destroy threads that are still joinable, which ends the
  // whole process. The silent connection sent no request, so two are expected.
  EXPECT_EQ((*host)->Requests().size(), 2u) << "the clients' requests never arrived";

  auto begin = Clock::now();
  (*host)->Stop();
  // Far below the 60 s delay, so this holds only if Stop interrupts the wait instead of sitting it
  // out.
  EXPECT_LT(Clock::now() - begin, seconds(2));
  for (auto& t : clients) t.join();
  // Once stopped, nothing accepts connections at the old path.
  EXPECT_FALSE(DialUnix(dir.Path("host.sock"), seconds(1)));
}

}  // namespace
}  // namespace velmora::testing
