// The pane check that the steps of a pass share: a pane ID that the agent
// host now gives to another task is never read, typed into or closed for
// the old one; the host is asked once per pane per pass; a host that cannot
// say leaves the session alone; a session left without a pane or a lease
// ends.
#include "internal/worker/panes.h"

#include <gtest/gtest.h>

#include "internal/domain/event.h"
#include "internal/worker/captures.h"
#include "internal/worker/controls.h"
#include "internal/worker/intake.h"
#include "internal/worker/loop.h"
#include "internal/worker/renewal.h"
#include "internal/worker/watch.h"
#include "testing/support/pane_steps_fixture.h"

namespace velmora::daemon {
namespace {

constexpr const char* kGrant = "grant_approval";

class Panes : public PaneSteps {
 protected:
  Panes() : PaneSteps({.stable_capture_revisions = true}) {}

  // A grant for what the task's session pane shows now.
  std::string Grant(const std::string& task, const std::string& text) {
    const std::string pane = w_.state.sessions.at(task).PaneID;
    auto stored = w_.services.api.PublishCapture(ctx_, {.TaskID = task, .PaneID = pane, .Text = text});
    EXPECT_TRUE(stored);
    return coordinator_.QueueCommand({.worker_id = "me", .task_id = task, .kind = kGrant, .pane_id = pane,
                                      .capture_revision = stored ? stored->Revision : 0});
  }
  // "status" or "status: error" of a command at the coordinator.
  std::string CommandStatus(const std::string& id) {
    for (const auto& c : coordinator_.Commands()) {
      if (c["id"] != id) continue;
      const std::string error = c.value("error", "");
      return c["status"].get<std::string>() + (error.empty() ? "" : ": " + error);
    }
    return "not listed";
  }
  std::vector<std::string> CapturedTasks() {
    std::vector<std::string> out;
    for (const auto& c : coordinator_.Captures()) out.push_back(c.body["task_id"]);
    return out;
  }
};

TEST_F(Panes, APaneIDTheHostGaveToAnotherTaskIsNeitherReadNorTypedIntoNorClosed) {
  const std::string pane = Session("A", "Push the branch? [y/n]");
  const std::string grant = Grant("A", "Push the branch? [y/n]");
  // The host restarted and numbers panes afresh: B's pane takes A's ID.
  host_->LosePanes();
  Session("B", "Push the branch? [y/n]");
  ASSERT_EQ(w_.state.sessions["B"].PaneID, pane);
  w_.state.sessions.erase("B");  // B belongs to someone else
  const size_t captured = CapturedTasks().size();

  publishCaptures(ctx_, w_);
  runControls(ctx_, w_);
  domain::Event completed;
  completed.Seq = 1;
  completed.Type = domain::kTaskCompleted;
  completed.TaskID = "A";
  takeIn(ctx_, w_, completed);

  EXPECT_EQ(CapturedTasks().size(), captured) << "B's screen published as A's";
  const auto b = host_->Pane(pane);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->sent_text.empty()) << "A's grant typed into B's pane";
  EXPECT_FALSE(b->closed) << "A's completion closed B's pane";
  EXPECT_EQ(CommandStatus(grant), "stale: session or pane changed");
  EXPECT_EQ(w_.state.sessions.count("A"), 0u) << "the completion still ends A";
  EXPECT_EQ(Log(), (std::vector<std::string>{"task A: pane " + pane + " is gone (pane " + pane +
                                                 " is now in worktree " + dir_.Path("wt/B") + ")",
                                             "task A: command " + grant + " stale: session or pane changed"}));
}

TEST_F(Panes, EveryStepOfAPassSharesOnePaneGetPerPane) {
  w_.state.leases["a"] = lease{"", 3, Time()};  // due for renewal
  Session("a", "Allow? [y/n]");
  Session("b", "working");
  Grant("a", "Allow? [y/n]");
  host_->ClearRequests();
  beginPanePass(w_);
  checkPanes(ctx_, w_);
  publishCaptures(ctx_, w_);
  runControls(ctx_, w_);
  renewLeases(ctx_, w_);
  EXPECT_EQ(host_->Requests("pane.get").size(), 2u);
  EXPECT_EQ(host_->Pane(w_.state.sessions["a"].PaneID)->sent_text, std::vector<std::string>{"y\n"});

  // The next pass trusts those answers while the panes show what they did;
  // a pane whose text changed is asked about again, and so is one that is
  // typed into, whatever it shows.
  host_->SetPaneText(w_.state.sessions["b"].PaneID, "working on");
  beginPanePass(w_);
  checkPanes(ctx_, w_);
  publishCaptures(ctx_, w_);
  EXPECT_EQ(host_->Requests("pane.get").size(), 3u);
  Grant("a", "Allow? [y/n]");
  beginPanePass(w_);
  checkPanes(ctx_, w_);
  publishCaptures(ctx_, w_);
  runControls(ctx_, w_);
  EXPECT_EQ(host_->Requests("pane.get").size(), 4u);
}

// A host started again numbers its panes afresh. An answer of an earlier
// pass is not trusted once the pane shows another text, and none is once the
// host's socket is another file.
TEST_F(Panes, AnEarlierAnswerIsTrustedOnlyWhileThePaneAndTheHostAreTheSame) {
  struct Case {
    const char* name;
    bool same_text;  // the pane the ID now names shows what A's did
    bool new_host;   // the host's socket was made anew
  };
  for (const Case& c : {Case{"another text", false, false}, Case{"another host", true, true}}) {
    SCOPED_TRACE(c.name);
    w_.state.sessions.clear();
    host_->LosePanes();  // numbered from the first again
    const std::string pane = Session("A", "A at rest");
    for (int pass = 0; pass < 2; ++pass) {
      beginPanePass(w_);
      (void)health(ctx_, w_);
      checkPanes(ctx_, w_);
      publishCaptures(ctx_, w_);
    }
    ASSERT_EQ(w_.state.sessions["A"].PaneID, pane);
    const size_t captured = CapturedTasks().size();
    if (c.new_host) {
      host_.reset();
      auto host = testing::TolvarDouble::Start(dir_.Path("tolvar.sock"));
      ASSERT_TRUE(host) << host.error().Text();
      host_ = std::move(*host);
    } else {
      host_->LosePanes();
    }
    Session("B", c.same_text ? "A at rest" : "B at work");
    ASSERT_EQ(w_.state.sessions["B"].PaneID, pane);
    w_.state.sessions.erase("B");  // B belongs to someone else
    wakePane(w_, "A");             // read at the next pass
    beginPanePass(w_);
    (void)health(ctx_, w_);
    checkPanes(ctx_, w_);
    publishCaptures(ctx_, w_);
    EXPECT_EQ(w_.state.sessions["A"].PaneID, "") << "A's pane taken for B's";
    EXPECT_EQ(CapturedTasks().size(), captured) << "B's screen published as A's";
  }
}

// Typing into a pane needs the host's word of this pass, however still the
// pane was before.
TEST_F(Panes, AStepThatTypesIntoAPaneAsksInItsOwnPass) {
  const std::string pane = Session("A", "A at rest");
  for (int pass = 0; pass < 2; ++pass) {
    beginPanePass(w_);
    checkPanes(ctx_, w_);
    publishCaptures(ctx_, w_);
  }
  host_->LosePanes();
  Session("B", "A at rest");
  ASSERT_EQ(w_.state.sessions["B"].PaneID, pane);
  w_.state.sessions.erase("B");
  tolvar::Session& a = w_.state.sessions["A"];
  a.Notice = "the gate failed";
  a.NoticeAbout = tolvar::kNoticeDeliver;
  a.NoticeState = tolvar::kNoticePending;
  host_->ClearRequests();
  beginPanePass(w_);
  checkPanes(ctx_, w_);  // still trusted: nothing is typed here
  releaseReady(ctx_, w_);
  size_t asked = 0;
  for (const auto& r : host_->Requests("pane.get")) asked += r.params.value("pane_id", "") == pane;
  EXPECT_EQ(asked, 1u);
  EXPECT_TRUE(host_->Requests("agent.prompt").empty()) << "A's notice typed into B's pane";
  EXPECT_EQ(w_.state.sessions["A"].PaneID, "");
}

TEST_F(Panes, AHostThatCannotSayLeavesTheSessionAloneAndARepeatedFailureIsLoggedOnce) {
  const std::string pane = Session("a", "Allow? [y/n]");
  const std::string grant = Grant("a", "Allow? [y/n]");
  host_->SetFault("pane.get", {.refuse = "agent host is busy"});
  for (int pass = 1; pass <= 4; ++pass) {
    beginPanePass(w_);
    checkPanes(ctx_, w_);
    publishCaptures(ctx_, w_);
  }
  runControls(ctx_, w_);
  EXPECT_EQ(w_.state.sessions["a"].PaneID, pane) << "not taken for gone";
  EXPECT_TRUE(host_->Requests("pane.read").empty());
  EXPECT_TRUE(host_->Pane(pane)->sent_text.empty());
  EXPECT_EQ(CommandStatus(grant), "rejected: capture unavailable: tolvar protocol error: agent host is busy");
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "task a: pane check failed on 3 passes in a row: tolvar protocol error: agent host is busy",
                       "task a: command " + grant + " rejected: capture unavailable: tolvar protocol error: agent host is busy"}));

  const size_t captured = CapturedTasks().size();
  host_->ClearFaults();
  beginPanePass(w_);
  publishCaptures(ctx_, w_);
  EXPECT_EQ(CapturedTasks().size(), captured + 1);
}

TEST_F(Panes, ASessionWithoutAPaneEndsOnceNothingNeedsIt) {
  w_.state.leases["leased"] = lease{"", 1, Time()};
  for (const char* task : {"leased", "unleased", "delivering"}) Session(task);
  testing::WriteTestFile(w_.state.sessions["delivering"].Worktree + "/.velmora/done", "");
  host_->LosePanes();
  beginPanePass(w_);
  checkPanes(ctx_, w_);
  // Started again by the pass while the lease is held; the completion is
  // delivered without an agent.
  ASSERT_EQ(w_.state.sessions.count("leased"), 1u);
  EXPECT_TRUE(awaitsAgent(w_.state.sessions["leased"]));
  ASSERT_EQ(w_.state.sessions.count("delivering"), 1u);
  EXPECT_FALSE(awaitsAgent(w_.state.sessions["delivering"]));
  EXPECT_EQ(w_.state.sessions.count("unleased"), 0u);
  EXPECT_EQ(Log().back(), "task unleased: session ended: its agent is gone and the lease is no longer held");

  const size_t lines = Log().size();
  beginPanePass(w_);
  checkPanes(ctx_, w_);
  EXPECT_EQ(Log().size(), lines) << "said once";
  EXPECT_TRUE(host_->Requests("pane.get").size() == 3u) << "a session without a pane is not asked about";
}

}  // namespace
}  // namespace velmora::daemon
