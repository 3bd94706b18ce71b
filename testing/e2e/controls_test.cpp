// The per-pass work on running agents, with the real worker binary and both
// doubles: leases renewed before they lapse (and again until the renewal's
// event arrives), every pane published when its text is new, and operators'
// approval commands typed into panes exactly once, also when the coordinator
// lists a command again or the worker is killed before it could resolve it.
// The worker starts from a state file that already holds its sessions.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "internal/worker/state.h"
#include "internal/tolvar/agent.h"
#include "testing/doubles/coordinator/coordinator_double.h"
#include "testing/doubles/tolvar/tolvar_double.h"
#include "testing/e2e/worker_env.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using json = nlohmann::json;

constexpr const char* kGrant = "grant_approval";
constexpr const char* kMenu = "Bash(rm -rf build)\n> 1. Allow once\n  2. Allow always\n  3. Reject\nEnter confirm";

class RunningAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coordinator_.Start());
    auto host = TolvarDouble::Start(dir_.Path("tolvar.sock"));
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
  }

  // A pane for the task, showing text, recorded as the task's session.
  std::string Session(const std::string& task, const std::string& text) {
    const std::string wt = dir_.Path("worktrees/" + task);
    auto opened = tolvar::Worktree(Context::Background(), client_, dir_.Path("repo"), wt);
    EXPECT_TRUE(opened) << opened.error().Text();
    const std::string pane = client_.RootPane(wt);
    host_->SetPaneText(pane, text);
    sessions_[task] = tolvar::Session{.PaneID = pane, .Worktree = wt, .Harness = "claude", .AgentName = "cl-" + task};
    return pane;
  }

  std::unique_ptr<Child> StartWorker(const std::string& name = "worker") {
    const std::string state = dir_.Path("state/worker.json");
    if (!Exists(state)) WriteTestFile(state, daemon::EncodeState(0, sessions_, {}, {}));
    auto env = WorkerEnv(dir_, coordinator_.url(), host_->address());
    env["VELMORA_REQUEST_TIMEOUT"] = "3";
    return std::make_unique<Child>(std::vector<std::string>{WorkerBinary()}, env, dir_.Path(name + ".log"));
  }

  size_t Passes() const { return coordinator_.Acks().size(); }
  bool WaitPasses(size_t n, std::chrono::milliseconds timeout = seconds(30)) {
    const size_t until = Passes() + n;
    return Eventually([&] { return Passes() >= until; }, timeout);
  }

  // Renewal requests sent for a task: their expected versions, in order.
  std::vector<int64_t> Renewals(const std::string& task) const {
    std::vector<int64_t> out;
    for (const auto& r : coordinator_.Requests()) {
      if (r.target != "/v1/federation/workers/worker-1/renew") continue;
      json b = json::parse(r.body);
      if (b["task_id"] == task) {
        EXPECT_EQ(b["ttl_seconds"], 1800);
        out.push_back(b["expected_version"]);
      }
    }
    return out;
  }

  // Captures the coordinator stored for a task (its answers, with revisions).
  std::vector<json> Captures(const std::string& task) const {
    std::vector<json> out;
    for (const auto& c : coordinator_.Captures()) {
      if (c.body["task_id"] == task) out.push_back(c.body);
    }
    return out;
  }
  // The revision of the task's pane text as published, once it has been.
  uint64_t PublishedRevision(const std::string& task, const std::string& text) {
    uint64_t revision = 0;
    EXPECT_TRUE(Eventually(
        [&] {
          for (const auto& c : Captures(task)) {
            if (c["text"] == text) revision = c["revision"];
          }
          return revision != 0;
        },
        seconds(15)))
        << task;
    return revision;
  }
  std::string Queue(const std::string& task, const std::string& kind, uint64_t revision, const std::string& id = "") {
    return coordinator_.QueueCommand({.id = id, .worker_id = "worker-1", .task_id = task, .kind = kind,
                                      .pane_id = sessions_.at(task).PaneID, .capture_revision = revision});
  }
  std::pair<std::string, std::string> Outcome(const std::string& id) const {
    for (const auto& c : coordinator_.Commands()) {
      if (c["id"] == id) return {c["status"], c.value("error", "")};
    }
    return {"unknown", ""};
  }
  bool Resolved(const std::string& id, std::chrono::milliseconds timeout = seconds(20)) {
    return Eventually([&] { return Outcome(id).first != "pending"; }, timeout);
  }
  TolvarPane Pane(const std::string& task) const { return *host_->Pane(sessions_.at(task).PaneID); }

  TempDir dir_;
  CoordinatorDouble coordinator_{{.stable_capture_revisions = true, .renew_grant_seconds = 620}};
  std::unique_ptr<TolvarDouble> host_;
  tolvar::Client client_{dir_.Path("tolvar.sock")};
  std::map<std::string, tolvar::Session> sessions_;
};

TEST_F(RunningAgents, LeasesAreRenewedWhenDueAndEveryPaneIsPublished) {
  for (const char* task : {"due", "far", "epoch", "v0", "gone"}) {
    coordinator_.CreateTask({.id = task, .project = "demo"});
    Session(task, std::string("working on ") + task);
  }
  host_->SetPaneScript(sessions_["gone"].PaneID, {.text = "x", .read_error = "pane is detached"});
  coordinator_.LeaseTask("due", "worker-1", std::nullopt, 300);
  coordinator_.LeaseTask("gone", "worker-1", std::nullopt, 300);
  coordinator_.LeaseTask("far", "worker-1", std::nullopt, 1800);
  // A lease event without an expiry, and a task list that agrees.
  coordinator_.LeaseTask("epoch", "worker-1", std::nullopt, 1800);
  coordinator_.EmitEvent("TaskLeased", "epoch", {{"harness_id", "worker-1"}, {"handoff_ref", ""}});
  coordinator_.PatchTask("epoch", {{"lease", {{"harness_id", "worker-1"}, {"until", "1970-01-01T00:00:00Z"}}}});
  // A lease at version 0, due.
  coordinator_.LeaseTask("v0", "worker-1", std::nullopt, 300);
  coordinator_.PatchTask("v0", {{"version", 0}});
  const int64_t soon_ns = (std::chrono::system_clock::now() + seconds(300)).time_since_epoch() / std::chrono::nanoseconds(1);
  coordinator_.EmitEvent("TaskLeased", "v0", {{"harness_id", "worker-1"}, {"handoff_ref", ""}, {"until_ns", soon_ns}});
  coordinator_.HoldRenewals(true);

  auto worker = StartWorker();
  ASSERT_TRUE(WaitPasses(3)) << worker->Log();
  // Every pass renews the due lease with the version it holds, until the
  // coordinator's event brings the new one (held back here).
  const size_t passes = Passes();
  auto due = Renewals("due");
  EXPECT_GE(due.size(), passes);
  EXPECT_EQ(due, std::vector<int64_t>(due.size(), 2));
  EXPECT_GE(Renewals("epoch").size(), passes) << "an expiry-less lease is due on every pass";
  EXPECT_TRUE(Renewals("far").empty());
  EXPECT_TRUE(Renewals("v0").empty()) << "version 0 is never renewed";
  EXPECT_TRUE(Renewals("gone").empty()) << "a pane that cannot be read is not renewed";
  bool named = false;
  for (const auto& beat : coordinator_.Heartbeats()) {
    named = named || beat.body.value("last_error", "") == "validate lease gone: tolvar protocol error: pane is detached";
  }
  EXPECT_TRUE(named) << "the last error names the task";

  for (const char* task : {"due", "far", "epoch", "v0"}) {
    SCOPED_TRACE(task);
    auto captures = Captures(task);
    EXPECT_EQ(captures.size(), 1u) << "not published again while its text is unchanged";
    for (const auto& c : captures) EXPECT_EQ(c["text"], std::string("working on ") + task);
  }
  EXPECT_TRUE(Captures("gone").empty());
  EXPECT_EQ(worker->CountInLog("publish capture"), 0u) << worker->Log();

  // The renewal lands: 620 s granted, so the lease is due again in 20 s.
  coordinator_.HoldRenewals(false);
  const auto landed = std::chrono::steady_clock::now();
  auto version = [&] { return daemon::DecodeState(ReadTestFile(dir_.Path("state/worker.json")))->Leases["due"].Version; };
  ASSERT_TRUE(Eventually([&] { return version() == 3; }, seconds(12)));
  const size_t before = Renewals("due").size();
  ASSERT_TRUE(Eventually([&] { return Renewals("due").size() > before; }, seconds(40)));
  EXPECT_GE(std::chrono::steady_clock::now() - landed, seconds(14)) << "not renewed before it was due again";
  EXPECT_EQ(Renewals("due").back(), 3);

  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(seconds(10)), 0);
}

TEST_F(RunningAgents, EachCommandIsResolvedWithItsOutcomeAndAnswersAreTypedOnce) {
  struct Case {
    const char* task;
    std::string text;
    std::string kind;
    std::string status, message;
    std::vector<std::string> typed;
    std::vector<std::vector<std::string>> keys;
  };
  const std::string no_control = "prompt does not expose an executable approval control";
  const Case kCases[] = {
      {"grant", "Edit README.md? [y/n]", kGrant, "acknowledged", "", {"y\n"}, {}},
      {"menu", kMenu, kGrant, "acknowledged", "", {}, {{"ENTER"}}},
      {"deny", "Push to origin? (Y/n)", "deny_approval", "acknowledged", "", {"n\n"}, {}},
      {"redrawn", "Delete? [y/n]", kGrant, "stale", "capture revision changed", {}, {}},
      {"unreadable", "[y/n]", kGrant, "rejected", "capture unavailable: tolvar protocol error: pane is detached", {}, {}},
      {"no-prompt", "Compiling...", kGrant, "rejected", no_control, {}, {}},
  };
  for (const Case& c : kCases) Session(c.task, c.text);
  Session("other-pane", "[y/n]");
  Session("refused", "Run? [y/n]");
  Session("unpublishable", "Run? [y/n]");
  auto worker = StartWorker();

  std::map<std::string, std::string> ids;
  for (const Case& c : kCases) {
    const std::string task = c.task;
    uint64_t revision = PublishedRevision(task, c.text);
    // What the operator saw is gone by the time the command arrives.
    if (task == "redrawn") {
      host_->SetPaneText(sessions_[task].PaneID, "Deleted.");
      PublishedRevision(task, "Deleted.");
    } else if (task == "unreadable") {
      host_->SetPaneScript(sessions_[task].PaneID, {.text = c.text, .read_error = "pane is detached"});
    }
    // Each ID needs escaping in the resolution's path.
    ids[task] = Queue(task, c.kind, revision, task + " #1/ü");
  }
  coordinator_.QueueCommand({.id = "moved", .worker_id = "worker-1", .task_id = "other-pane", .kind = kGrant,
                             .pane_id = "pane-before-rotation", .capture_revision = PublishedRevision("other-pane", "[y/n]")});
  coordinator_.QueueCommand({.id = "no-session", .worker_id = "worker-1", .task_id = "never-started", .kind = kGrant,
                             .pane_id = sessions_["grant"].PaneID, .capture_revision = 1});
  for (const auto& [task, id] : ids) ASSERT_TRUE(Resolved(id)) << task << "\n" << worker->Log();
  ASSERT_TRUE(Resolved("moved"));
  ASSERT_TRUE(Resolved("no-session"));
  ASSERT_TRUE(WaitPasses(1));

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(Outcome(ids[c.task]), std::make_pair(c.status, c.message));
    EXPECT_EQ(Pane(c.task).sent_text, c.typed);
    EXPECT_EQ(Pane(c.task).sent_keys, c.keys);
  }
  EXPECT_EQ(Outcome("moved"), std::make_pair(std::string("stale"), std::string("session or pane changed")));
  EXPECT_EQ(Outcome("no-session"), std::make_pair(std::string("stale"), std::string("session or pane changed")));
  EXPECT_TRUE(Pane("other-pane").sent_text.empty());
  size_t escaped = 0;
  for (const auto& r : coordinator_.Requests()) escaped += r.target == "/v1/federation/commands/grant%20%231%2F%C3%BC";
  EXPECT_EQ(escaped, 1u);

  // The agent host refuses the input.
  host_->SetFault("pane.send_text", {.refuse = "pane is read-only"});
  const std::string refused = Queue("refused", kGrant, PublishedRevision("refused", "Run? [y/n]"));
  ASSERT_TRUE(Resolved(refused));
  host_->ClearFaults();
  EXPECT_EQ(Outcome(refused), std::make_pair(std::string("rejected"),
                                             std::string("tolvar did not acknowledge input: tolvar protocol error: pane is read-only")));
  EXPECT_TRUE(Pane("refused").sent_text.empty());

  // The coordinator will not take the fresh capture.
  const uint64_t seen = PublishedRevision("unpublishable", "Run? [y/n]");
  Fault busy = FaultAt("/v1/federation/workers/worker-1/captures", Fault::Kind::kStatus);
  busy.status = 503;
  busy.body = "busy\n";
  coordinator_.AddFault(busy);
  const std::string unpublishable = Queue("unpublishable", kGrant, seen);
  ASSERT_TRUE(Resolved(unpublishable));
  coordinator_.ResetFaults();
  EXPECT_EQ(Outcome(unpublishable), std::make_pair(std::string("rejected"),
                                                   std::string("cannot publish capture: federation: 503 Service Unavailable: busy")));
  EXPECT_TRUE(Pane("unpublishable").sent_text.empty());

  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(seconds(10)), 0);
  EXPECT_EQ(worker->Log().find(kWorkerToken), std::string::npos);
}

TEST_F(RunningAgents, AnAnswerIsNeverTypedTwiceAfterALostResolutionOrAKill) {
  Session("lost", "Run the tests? [y/n]");
  Session("killed", "Install deps? [y/n]");
  auto worker = StartWorker();

  // The acknowledgement is lost; the coordinator lists the command again,
  // by which time the agent shows its next prompt.
  Fault lost = FaultAt("/v1/federation/commands/c-lost", Fault::Kind::kStatus);
  lost.method = "POST";
  lost.times = 1;
  coordinator_.AddFault(lost);
  Queue("lost", kGrant, PublishedRevision("lost", "Run the tests? [y/n]"), "c-lost");
  ASSERT_TRUE(worker->WaitForLog("ack command c-lost: federation: 500 Internal Server Error: injected failure\n",
                                 seconds(15)))
      << worker->Log();
  host_->SetPaneText(sessions_["lost"].PaneID, "Run the linter? [y/n]");
  ASSERT_TRUE(Resolved("c-lost"));
  EXPECT_EQ(Outcome("c-lost"), std::make_pair(std::string("acknowledged"), std::string()));

  // A bad record is skipped with one line; the rest of the list is resolved.
  Fault bad = FaultAt("/v1/federation/commands", Fault::Kind::kStatus);
  bad.method = "GET";
  bad.status = 200;
  bad.body = R"([{"id":"c-bad","task_id":"lost","kind":"grant_approval","pane_id":7}])";
  bad.times = 1;
  coordinator_.AddFault(bad);
  ASSERT_TRUE(worker->WaitForLog(
      "command 0 of the command list skipped: json: \"pane_id\": want string, got number\n", seconds(15)));

  // Killed while resolving: the pane still shows the same prompt, so the
  // fresh capture has the command's revision, and the restarted worker
  // must not answer again.
  Fault hang = FaultAt("/v1/federation/commands/c-kill", Fault::Kind::kHang);
  hang.method = "POST";
  coordinator_.AddFault(hang);
  Queue("killed", kGrant, PublishedRevision("killed", "Install deps? [y/n]"), "c-kill");
  ASSERT_TRUE(Eventually([&] { return !Pane("killed").sent_text.empty(); }, seconds(15)));
  // Killed once the answer went in and its resolution is on the way (a kill
  // between the two leaves the delivery uncertain, which is rejected).
  ASSERT_TRUE(Eventually([&] { return coordinator_.HangingRequests() > 0; }, seconds(15)));
  worker->Signal(SIGKILL);
  ASSERT_TRUE(worker->Wait(seconds(5)).has_value());
  coordinator_.ResetFaults();
  auto again = StartWorker("worker-again");
  ASSERT_TRUE(Resolved("c-kill")) << again->Log();
  EXPECT_EQ(Outcome("c-kill"), std::make_pair(std::string("acknowledged"), std::string()));
  ASSERT_TRUE(WaitPasses(2));

  EXPECT_EQ(Pane("lost").sent_text, std::vector<std::string>{"y\n"});
  EXPECT_EQ(Pane("killed").sent_text, std::vector<std::string>{"y\n"});
  EXPECT_EQ(worker->CountInLog("of the command list skipped"), 1u) << worker->Log();
  for (const auto& r : coordinator_.Requests()) EXPECT_NE(r.target, "/v1/federation/commands/c-bad");
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(seconds(10)), 0);
}

}  // namespace
}  // namespace velmora::testing
