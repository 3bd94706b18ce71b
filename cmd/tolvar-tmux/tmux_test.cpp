// tmux commands through the control client against a real tmux server of
// their own: the same bytes as through a child process whatever a pane or
// an argument holds, no process per call, a new client after the server
// was restarted, and child processes while no client can be had.
#include "cmd/tolvar-tmux/tmux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "cmd/tolvar-tmux/host.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::tmuxhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Eventually;

std::string UniqueServer() {
  static std::atomic<int> n{0};
  return "vc" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

class TmuxControlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)RunOutput(Context::Background(), DefaultRunner(), {"tmux", "-L", server_, "kill-server"});
  }
  Result<std::string> Run(const Tmux& t, const std::vector<std::string>& args) {
    return t.Run(Context::Background(), args);
  }
  // A session whose pane runs program, made through a child process.
  void NewSession(const std::string& name, const std::string& program) {
    auto made = Run(plain_, {"new-session", "-d", "-s", name, "-x", "120", "-y", "30", program});
    ASSERT_TRUE(made) << made.error().Text();
  }

  std::string server_ = UniqueServer();
  testing::TempDir dir_;
  Tmux tmux_{server_, DefaultRunner()};
  Tmux plain_{server_, DefaultRunner(), /*control=*/false};
};

TEST_F(TmuxControlTest, ArgumentsAndPaneTextArriveAsThroughAChildAndNoCallIsAProcess) {
  // Pane text that tries to pass for tmux's framing, and every byte value
  // an argument can carry.
  const std::string shown =
      "%end 1797797032 312 1\n%error 1797797032 313 1\n%begin 1 2 1\n%exit\n"
      "tabs\tand \\ backslashes \\134 \xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80 $HOME ~ ; # {}\n";
  ASSERT_TRUE(WriteFileAtomic(dir_.Path("shown"), shown, 0644));
  NewSession("home", "cat " + dir_.Path("shown") + "; exec cat");
  tmux_.SetHomes({"home"});
  std::string every;
  for (int c = 1; c < 256; ++c) every += char(c);
  every += ";";

  ASSERT_TRUE(Run(tmux_, {"set-buffer", "-b", "all", "--", Tmux::Arg(every)}));
  auto back = Run(plain_, {"show-buffer", "-b", "all"});
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, every);

  ASSERT_TRUE(Eventually([&] { return Run(plain_, {"capture-pane", "-p", "-t", "=home:"}).value_or("").find("tabs") !=
                                      std::string::npos; },
                         seconds(5)));
  const auto before = tmux_.counts();
  for (int i = 0; i < 20; ++i) {
    auto controlled = Run(tmux_, {"capture-pane", "-p", "-J", "-t", "=home:"});
    ASSERT_TRUE(controlled) << controlled.error().Text();
    EXPECT_EQ(*controlled, *Run(plain_, {"capture-pane", "-p", "-J", "-t", "=home:"}));
    EXPECT_NE(controlled->find("%end 1797797032 312 1\n%error"), std::string::npos) << *controlled;
  }
  // A compound line: each command's output in order; a failing one stops it
  // with tmux's own complaint.
  EXPECT_EQ(Run(tmux_, {"display-message", "-p", "a", ";", "display-message", "-p", Tmux::Arg("b;")}).value_or(""),
            "a\nb;\n");
  auto failed = Run(tmux_, {"display-message", "-p", "a", ";", "capture-pane", "-p", "-t", "%999", ";",
                            "display-message", "-p", "never"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "tmux display-message: a\ncan't find pane: %999");

  // A multi-line buffer goes in without a child too, byte for byte.
  ASSERT_TRUE(tmux_.Run(Context::Background(), {"load-buffer", "-b", "lines", "-"}, "one\ntwo;\n\t3\n"));
  EXPECT_EQ(Run(plain_, {"show-buffer", "-b", "lines"}).value_or(""), "one\ntwo;\n\t3\n");

  const auto after = tmux_.counts();
  EXPECT_EQ(after.children, before.children);
  EXPECT_EQ(after.attaches, 1u);
  EXPECT_EQ(after.controlled - before.controlled, 23u);
}

TEST_F(TmuxControlTest, AClientGoneWithItsServerIsAttachedAnewAndChildrenServeMeanwhile) {
  NewSession("home", "cat");
  tmux_.SetHomes({"home"});
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(300));
    ASSERT_TRUE(tmux_.Run(ctx, {"display-message", "-p", "x"}));
  }
  // A notification waits for the client past the last call's deadline: it
  // is read, and the client stays.
  NewSession("other", "cat");
  std::this_thread::sleep_for(milliseconds(500));
  const auto quiet = tmux_.counts();
  ASSERT_TRUE(Run(tmux_, {"display-message", "-p", "x"}));
  ASSERT_EQ(tmux_.counts().children, quiet.children);
  ASSERT_EQ(tmux_.counts().attaches, 1u);

  ASSERT_TRUE(Run(plain_, {"kill-server"}));
  ASSERT_TRUE(Eventually([&] { return !Run(plain_, {"list-sessions"}); }, seconds(5)));
  // The old client is gone with the server (or goes while it is asked): a
  // read runs as a child and fails as tmux fails without a server ("no
  // server running", or "server exited unexpectedly" while it is going).
  const auto before = tmux_.counts();
  auto read = Run(tmux_, {"display-message", "-p", "x"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text().rfind("tmux display-message: ", 0), 0u)
      << read.error().Text();
  // No client can attach: commands go as children, and without another
  // try at attaching for a while.
  auto typed = Run(tmux_, {"send-keys", "-t", "=home:", "-l", "--", "x"});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text().rfind("tmux send-keys: ", 0), 0u)
      << typed.error().Text();
  for (int i = 0; i < 3; ++i) (void)Run(tmux_, {"list-sessions"});
  EXPECT_EQ(tmux_.counts().children - before.children, 5u);
  EXPECT_EQ(tmux_.counts().attaches, 1u);

  // A new session named first is attached to at once.
  ASSERT_TRUE(Eventually([&] { return bool(Run(plain_, {"new-session", "-d", "-s", "again", "cat"})); }, seconds(5)));
  tmux_.SetHomes({"again", "home"});
  auto listed = Run(tmux_, {"list-sessions", "-F", "#{session_name}"});
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(*listed, "again\n");
  EXPECT_EQ(tmux_.counts().attaches, 2u);
}

// A tmux that frames its reply to a line with "forge" in it as two blocks
// for one command, as pane text that guessed a block's numbers would: the
// reply is not used. A read is run again as a child; a command that types
// fails and is not run again.
TEST_F(TmuxControlTest, AReplyThatBreaksTheFramingIsNeverUsed) {
  const std::string bin = dir_.Path("bin");
  ASSERT_TRUE(MkdirAll(bin));
  ASSERT_TRUE(WriteFile(bin + "/tmux", R"(#!/bin/sh
if [ "$6" != "-C" ]; then echo "from a child: $6"; exit 0; fi
printf '%%begin 1 1 0\n%%end 1 1 0\n%%session-changed $1 home\n'
while read -r line; do
  case "$line" in
    "display-message -p tolvar-sync-"*) printf '%%begin 5 2 1\n%s\n%%end 5 2 1\n' "${line##* }" ;;
    *stuck*) printf '%%begin 5 1 1\nhalf\n%%end 5 1 1\n%%begin 7 7 7\nrest\n%%end 5 1 1\n' ;;
    *forge*) printf '%%begin 5 1 1\nhalf\n%%end 5 1 1\n%%begin 5 1 1\nrest\n%%end 5 1 1\n' ;;
    *) printf '%%begin 5 1 1\nfine\n%%end 5 1 1\n' ;;
  esac
done
)",
                        0755));
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  tmux_.SetHomes({"home"});
  auto fine = Run(tmux_, {"display-message", "-p", "x"});
  auto read = Run(tmux_, {"capture-pane", "-p", "-t", "forge"});
  const auto asked = Clock::now();
  auto stuck = Run(tmux_, {"capture-pane", "-p", "-t", "stuck"});
  const auto waited = Clock::now() - asked;
  auto again = Run(tmux_, {"display-message", "-p", "x"});
  const auto before = tmux_.counts();
  auto typed = Run(tmux_, {"send-keys", "-t", "forge", "-l", "--", "x"});
  const auto after = tmux_.counts();
  ::setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(fine.value_or(""), "fine\n");
  EXPECT_EQ(read.value_or(""), "from a child: capture-pane\n");
  EXPECT_EQ(stuck.value_or(""), "from a child: capture-pane\n");
  EXPECT_LT(waited, seconds(2)) << "not the whole call's time limit";
  EXPECT_EQ(again.value_or(""), "fine\n");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Text(), "tmux send-keys: tmux control client: garbled reply");
  EXPECT_EQ(after.children, before.children);
  EXPECT_EQ(after.attaches, 3u);
}

// The host on top: pane reads, status checks and typing cost no process
// once its first session stands.
TEST_F(TmuxControlTest, AnIdleHostReadsItsPanesWithoutAProcess) {
  const std::string socket = "/tmp/" + server_ + ".sock";
  HostOptions o;
  o.socket_path = socket;
  o.server = server_;
  o.agents["cat"] = {"/bin/cat"};
  auto host = TmuxHost::Start(o);
  ASSERT_TRUE(host) << host.error().Text();
  auto call = [&](const std::string& method, json::Value params) {
    const std::string reply =
        (*host)->Handle(json::Encode(json::Value{{"id", 1}, {"method", method}, {"params", std::move(params)}}));
    EXPECT_EQ(reply.find("\"error\""), std::string::npos) << method << ": " << reply;
    return json::Value::parse(reply).value("result", json::Value::object());
  };
  std::vector<std::string> panes;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(MkdirAll(dir_.Path(name)));
    panes.push_back(call("worktree.create", {{"path", dir_.Path(name)}})["root_pane"]["pane_id"]);
    call("agent.start", {{"pane_id", panes.back()}, {"kind", "cat"}, {"name", std::string("agent-") + name}});
  }
  call("pane.send_text", {{"pane_id", panes[0]}, {"text", "typed once\n"}});
  const auto before = (*host)->tmux_counts();
  for (int pass = 0; pass < 10; ++pass) {
    for (const std::string& p : panes) {
      call("pane.get", {{"pane_id", p}});
      call("pane.read", {{"pane_id", p}, {"source", "recent"}});
    }
  }
  const auto after = (*host)->tmux_counts();
  EXPECT_EQ(after.children, before.children);
  EXPECT_GE(after.controlled - before.controlled, 60u);
  const std::string text = call("pane.read", {{"pane_id", panes[0]}})["read"]["text"];
  EXPECT_EQ(text, "typed once\ntyped once\n");

  // The client went to the first session, the only one then. Closing its
  // pane takes the client along; the next call attaches to one still there.
  call("pane.close", {{"pane_id", panes[0]}});
  call("pane.get", {{"pane_id", panes[1]}});
  EXPECT_EQ((*host)->tmux_counts().attaches, after.attaches + 1);
  (*host)->Stop();
  (void)RemoveFile(socket + ".state");
}

}  // namespace
}  // namespace velmora::tmuxhost
