// Remote controls: the answer worked out from the pane text, every check and
// its resolution, bad command lists, and commands that come back after their
// answer was typed (lost resolution, restart) and are never typed again.
#include <gtest/gtest.h>

#include <optional>

#include "internal/worker/controls.h"
#include "internal/tolvar/close_pane.h"
#include "testing/support/pane_steps_fixture.h"
#include "internal/platform/files.h"

namespace velmora::daemon {
namespace {

using Keys = std::vector<std::string>;

// Kinds compare byte for byte, so on a y/n prompt a capital letter or a trailing blank turns this
// grant into a denial. Queue uses it by default.
constexpr const char* kGrant = "grant_approval";
// Holds the four phrases a menu grant needs, spread over several lines and in mixed case. It has
// no y/n marker, so tests can append one to see which rule wins.
constexpr const char* kMenu =
    "Do you want to run this command?\n> 1. Allow once\n  2. Allow always\n  3. Reject\nEnter confirm · Esc cancel";

// Many rows are near misses that break one condition of a matching row. A change that loosens the
// matching shows up there first, as an answer where none is expected.
TEST(ApprovalResponse, MapsPaneTextAndKind) {
  struct Case {
    const char* name;
    std::string text;
    std::string kind;
    std::optional<std::string> typed;  // nullopt: no text answer
    Keys keys;                         // empty: no key answer
  };
  // Three of the four menu phrases, only "reject" missing, so the row shows that a partial menu
  // gets no ENTER.
  const std::string menu_without_reject = "Allow once / Allow always / Enter confirm";
  const Case kCases[] = {
      {"y/n in brackets", "Delete build/? [y/n] ", kGrant, "y\n", {}},
      {"y/n in parentheses", "Proceed (y/n)", kGrant, "y\n", {}},
      {"capital marker", "Overwrite? [Y/N]", kGrant, "y\n", {}},
      {"mixed-case marker", "Overwrite? (Y/n)", kGrant, "y\n", {}},
      {"deny on y/n", "Proceed (y/n)", "deny_approval", "n\n", {}},
      {"empty kind denies", "[y/n]", "", "n\n", {}},
      {"kind compared exactly", "[y/n]", "Grant_Approval", "n\n", {}},
      {"kind with a blank", "[y/n]", "grant_approval ", "n\n", {}},
      {"menu grant", kMenu, kGrant, std::nullopt, {"ENTER"}},
      {"menu in capitals", "ALLOW ONCE ALLOW ALWAYS REJECT ENTER CONFIRM", kGrant, std::nullopt, {"ENTER"}},
      {"menu deny", kMenu, "deny_approval", std::nullopt, {}},
      {"menu without enter confirm", "Allow once / Allow always / Reject", kGrant, std::nullopt, {}},
      {"menu without reject", menu_without_reject, kGrant, std::nullopt, {}},
      {"y/n marker wins over menu", std::string(kMenu) + "\nsure? [y/n]", kGrant, "y\n", {}},
      {"y/n marker wins over menu, deny", std::string(kMenu) + "(y/n)", "deny", "n\n", {}},
      {"bare y/n", "answer y/n", kGrant, std::nullopt, {}},
      {"spaced marker", "[ y/n ]", kGrant, std::nullopt, {}},
      {"plain text", "Thinking about the tests...", kGrant, std::nullopt, {}},
      {"empty text", "", kGrant, std::nullopt, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = approvalResponse(c.text, c.kind);
    // A row with neither text nor keys expects no answer. "menu deny" has nullopt and an empty
    // list, so approvalResponse must return nullopt there, not an empty approvalInput.
    const bool answerable = c.typed.has_value() || !c.keys.empty();
    ASSERT_EQ(got.has_value(), answerable);
    // Past the ASSERT this skips just the rows that expect no answer. The lines below dereference
    // got, which needs a value.
    if (!got) continue;
    // Both fields are compared in each answered row, so a text answer must come without keys and a
    // key answer without text.
    EXPECT_EQ(got->Text, c.typed.value_or(""));
    EXPECT_EQ(got->Keys, c.keys);
  }
}

// Each test opens a session first, then queues commands against it, runs one or more passes and
// reads the result back from the coordinator and the agent host. Session has to come before Queue,
// which looks up the task's pane.
class Controls : public PaneSteps {
 protected:
  // Identical text must get an identical revision here. Queue publishes the pane once to learn its
  // revision and the worker publishes again when it handles the command. A grant passes only when
  // the two agree.
  Controls() : PaneSteps({.stable_capture_revisions = true}) {}

  // The revision the coordinator gives the pane's text as it is now.
  uint64_t Revision(const std::string& task) {
    // This is a real upload to the coordinator, so a fault on the captures path must be added
    // after Queue has run. Otherwise the expectation fails and the command carries revision 0.
    auto stored = w_.services.api.PublishCapture(
        ctx_, {.TaskID = task, .PaneID = w_.state.sessions.at(task).PaneID, .Text = PaneText(task)});
    EXPECT_TRUE(stored);
    return stored ? stored->Revision : 0;
  }
  std::string PaneText(const std::string& task) {
    auto p = host_->Pane(w_.state.sessions.at(task).PaneID);
    return p ? p->script.text : "";
  }
  // A grant (or kind) against what the task's pane shows now.
  std::string Queue(const std::string& task, const std::string& kind = kGrant, const std::string& id = "") {
    // Revision is taken at queueing time. A test that changes the pane afterwards gets a command
    // that no longer matches what the pane shows.
    return coordinator_.QueueCommand(
        {.id = id, .worker_id = "me", .task_id = task, .kind = kind, .pane_id = w_.state.sessions.at(task).PaneID,
         .capture_revision = Revision(task)});
  }
  // {status, message} of a command at the coordinator.
  std::pair<std::string, std::string> Outcome(const std::string& id) {
    for (const auto& c : coordinator_.Commands()) {
      // A command without an "error" field reads as an empty message, which is what acknowledged
      // rows expect.
      if (c["id"] == id) return {c["status"], c.value("error", "")};
    }
    // A status no test expects, so a command missing at the coordinator fails the comparison.
    return {"unknown", ""};
  }
  // Returns a copy of the pane as it is at the call, so call it again after each pass. The task
  // needs a session and its pane must exist.
  testing::TolvarPane Pane(const std::string& task) { return *host_->Pane(w_.state.sessions.at(task).PaneID); }
};

// The record must read back as written, or a restart could type a command
// again: exact bytes per case, read again to the same entries.
TEST(TypedCommandRecord, ReadsBackAsWritten) {
  struct Case {
    const char* name;
    const char* text;
    const char* written;
  };
  // text is what the decoder reads and written is what the encoder must produce from it. They
  // differ where fields are left out: the encoder writes the defaults in full, with year 1
  // standing for a missing time.
  static const Case kCases[] = {
      {"as the worker writes it",
       R"([{"id":"c1","delivered":true,"note":"n","resolved":true,"at":"2026-12-20T01:02:03.5Z"}])",
       R"([{"id":"c1","delivered":true,"note":"n","resolved":true,"at":"2026-12-20T01:02:03.5Z"}])"},
      {"written before resolved and at", R"([{"id":"c0","delivered":true,"note":""}])",
       R"([{"id":"c0","delivered":true,"note":"","resolved":false,"at":"0001-01-01T00:00:00Z"}])"},
      {"an offset is kept", R"([{"id":"c2","at":"2026-12-20T01:02:03+01:00"}])",
       R"([{"id":"c2","delivered":false,"note":"","resolved":false,"at":"2026-12-20T01:02:03+01:00"}])"},
      // In UTC this is year -1: written so, it would not read back.
      {"before year 0 in UTC", R"([{"id":"c3","at":"0000-01-01T00:30:00+01:00"}])",
       R"([{"id":"c3","delivered":false,"note":"","resolved":false,"at":"0000-01-01T00:30:00+01:00"}])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto list = DecodeTypedCommands(c.text);
    ASSERT_TRUE(list) << list.error().Text();
    const std::string written = EncodeTypedCommands(*list);
    EXPECT_EQ(written, c.written);
    // The second read goes through the encoder's own output. For c3, half past midnight at +01:00
    // is 23:30 of the day before in UTC, which falls outside the years that can be read.
    auto again = DecodeTypedCommands(written);
    ASSERT_TRUE(again) << again.error().Text();
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(again->size(), list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ((*again)[i].ID, (*list)[i].ID);
      EXPECT_EQ((*again)[i].Delivered, (*list)[i].Delivered);
      EXPECT_EQ((*again)[i].Note, (*list)[i].Note);
      EXPECT_EQ((*again)[i].Resolved, (*list)[i].Resolved);
      EXPECT_EQ((*again)[i].At, (*list)[i].At);
    }
  }
}

// All commands are queued first and handled in one pass, so a stale or rejected command must not
// stop those after it.
TEST_F(Controls, EachCheckResolvesWithItsStatusAndMessage) {
  struct Case {
    const char* task;
    std::string text;
    std::string kind;
    std::string status, message;
    std::vector<std::string> typed;
    std::vector<Keys> keys;
  };
  const std::string no_control = "prompt does not expose an executable approval control";
  const Case kCases[] = {
      {"grant", "Run `ls`? [Y/n]", kGrant, "acknowledged", "", {"y\n"}, {}},
      {"deny", "Proceed (y/N)", "deny_approval", "acknowledged", "", {"n\n"}, {}},
      {"menu", kMenu, kGrant, "acknowledged", "", {}, {{"ENTER"}}},
      {"menu-deny", kMenu, "deny_approval", "rejected", no_control, {}, {}},
      {"no-prompt", "Reading files...", kGrant, "rejected", no_control, {}, {}},
      {"other-pane", "[y/n]", kGrant, "stale", "session or pane changed", {}, {}},
      {"no-session", "[y/n]", kGrant, "stale", "session or pane changed", {}, {}},
      {"text-changed", "[y/n]", kGrant, "stale", "capture revision changed", {}, {}},
      {"unreadable", "[y/n]", kGrant, "rejected", "capture unavailable: tolvar protocol error: pane is detached", {}, {}},
  };
  std::map<std::string, std::string> ids;
  for (const Case& c : kCases) {
    // The session and command are made while the pane still shows the row's text. The changes
    // below come later, so they look like something that happened after the operator's capture.
    Session(c.task, c.text);
    // The command's ID needs escaping in its path: "grant 1/x".
    ids[c.task] = Queue(c.task, c.kind, std::string(c.task) + " 1/x");
  }
  host_->SetPaneText(w_.state.sessions["text-changed"].PaneID, "[y/n] (redrawn)");
  // The text stays the same and only the read fails. The result is therefore rejected with the
  // read error, not stale.
  host_->SetPaneScript(w_.state.sessions["unreadable"].PaneID, {.text = "[y/n]", .read_error = "pane is detached"});
  // The task's agent moved to a new pane in its worktree since.
  tolvar::Session& moved = w_.state.sessions["other-pane"];
  // Close the old pane before its ID is overwritten below, as the session holds the ID used here.
  ASSERT_TRUE(tolvar::ClosePane(ctx_, *client_, moved.PaneID));
  ASSERT_TRUE(tolvar::Worktree(ctx_, *client_, dir_.path(), moved.Worktree));
  moved.PaneID = client_->RootPane(moved.Worktree);
  // The new pane shows the same prompt as the old one, so the pane ID is what must make this
  // command stale.
  host_->SetPaneText(moved.PaneID, "[y/n]");
  // Removed only now because Queue needed the session to find the pane ID.
  w_.state.sessions.erase("no-session");

  runControls(ctx_, w_);
  std::vector<std::string> journal;  // one line per command, as its outcome is taken
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(Outcome(ids[c.task]), std::make_pair(c.status, c.message));
    const std::string command = " (command " + std::string(c.task) + " 1/x, " + c.kind + ")";
    journal.push_back(c.status == "acknowledged"
                          ? "task " + std::string(c.task) + ": approval typed into pane " + Pane(c.task).pane_id + command
                          : "task " + std::string(c.task) + ": command " + c.task + " 1/x " + c.status + ": " + c.message);
    // The erased session has no pane to look up, and Pane would throw on it.
    if (w_.state.sessions.count(c.task) == 0) continue;
    // Rejected and stale rows list no text and no keys, so this also checks that nothing reached
    // their panes. For "other-pane" it looks at the new pane.
    EXPECT_EQ(Pane(c.task).sent_text, c.typed);
    EXPECT_EQ(Pane(c.task).sent_keys, c.keys);
  }
  // The journal is built from the same table as the expectations, so two lines are also spelled
  // out in full. The indexes follow the order of kCases and hold only until the sort below.
  EXPECT_EQ(journal[0], "task grant: approval typed into pane " + Pane("grant").pane_id +
                            " (command grant 1/x, grant_approval)");
  EXPECT_EQ(journal[3], "task menu-deny: command menu-deny 1/x rejected: prompt does not expose an executable approval control");
  std::vector<std::string> logged = Log();
  // Both sides are sorted because the order in which the commands are handled is not part of this
  // test.
  std::sort(logged.begin(), logged.end());
  std::sort(journal.begin(), journal.end());
  EXPECT_EQ(logged, journal);
  // The blank becomes %20 and the slash %2F. An unescaped slash would split the ID into two path
  // segments.
  EXPECT_EQ(RequestsTo("/v1/federation/commands/grant%201%2Fx").size(), 1u);
  // Stale and rejected are normal outcomes and leave no last error behind.
  EXPECT_TRUE(w_.cache.lastError.empty());
  // The record outlives accepted resolutions within the pass that sent them. It is dropped by a
  // later pass whose list no longer holds the commands.
  EXPECT_TRUE(Exists(w_.settings.statePath + ".commands"));
  runControls(ctx_, w_);
  EXPECT_FALSE(Exists(w_.settings.statePath + ".commands")) << "the record goes once the commands are no longer listed";
}

TEST_F(Controls, FailuresOfTheCoordinatorAndTheAgentHostReject) {
  Session("t", "Allow? [y/n]");
  testing::Fault busy;
  busy.path_prefix = "/v1/federation/workers/me/captures";
  busy.status = 503;
  // The trailing newline is not in the expected message below, so the worker's error text must
  // come out trimmed.
  busy.body = "busy\n";
  // Queued before the fault is added: Queue uploads a capture itself and would get the 503 too.
  const std::string unpublishable = Queue("t");
  coordinator_.AddFault(busy);
  runControls(ctx_, w_);
  EXPECT_EQ(Outcome(unpublishable),
            std::make_pair(std::string("rejected"), std::string("cannot publish capture: federation: 503 Service Unavailable: busy")));

  // Clears the captures fault so that the next Queue can publish.
  coordinator_.ResetFaults();
  const std::string refused = Queue("t");
  host_->SetFault("pane.send_text", {.refuse = "pane is read-only"});
  runControls(ctx_, w_);
  EXPECT_EQ(Outcome(refused), std::make_pair(std::string("rejected"),
                                             std::string("tolvar did not acknowledge input: tolvar protocol error: pane is read-only")));
  EXPECT_TRUE(Pane("t").sent_text.empty());
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "task t: command " + unpublishable +
                           " rejected: cannot publish capture: federation: 503 Service Unavailable: busy",
                       "task t: command " + refused +
                           " rejected: tolvar did not acknowledge input: tolvar protocol error: pane is read-only"}));
}

// One bad record must not keep every grant from being typed: it is skipped
// with the last error and a log line, and the rest of the list is resolved.
TEST_F(Controls, BadRecordsAreSkippedAndTheRestResolved) {
  Session("t", "Run tests? [y/n]");
  const std::string good = Queue("t");
  std::string listed;
  for (const auto& c : coordinator_.Commands()) {
    // The coordinator's own JSON for the good command is placed in the fake list, so it stays a
    // command that can really be resolved.
    if (c["id"] == good) listed = c.dump();
  }
  // An empty string would leave a comma before the closing bracket, and the whole list would fail
  // instead of single records.
  ASSERT_FALSE(listed.empty());
  testing::Fault bad;
  // The resolution is a POST under the same path prefix. Without the method the fault could match
  // that as well.
  bad.method = "GET";
  bad.path_prefix = "/v1/federation/commands";
  bad.status = 200;
  // Four bad records come first: a number as ID, a string in place of an object, an empty ID, and
  // an ID of 1025 bytes, one over the limit of 1024. The good command is at index 4, after them.
  bad.body = R"([{"id":5},"x",{"id":"","task_id":"t","kind":"k","pane_id":"p"},{"id":")" + std::string(1025, 'x') +
             R"(","task_id":"t","kind":"k","pane_id":"p"},)" + listed + "]";
  bad.times = 1;
  coordinator_.AddFault(bad);
  runControls(ctx_, w_);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "command 0 of the command list skipped: json: \"id\": want string, got number",
                       "command 1 of the command list skipped: json: want object, got string",
                       "command 2 of the command list skipped: json: \"id\" missing or empty",
                       "command 3 of the command list skipped: json: \"id\" longer than 1024 bytes",
                       "task t: approval typed into pane " + Pane("t").pane_id + " (command " + good + ", grant_approval)",
                   }));
  // The last skip stays the last error even though the good command is then resolved.
  EXPECT_EQ(w_.cache.lastError, "command 3 of the command list skipped: json: \"id\" longer than 1024 bytes");
  EXPECT_EQ(Pane("t").sent_text, std::vector<std::string>{"y\n"});
  EXPECT_EQ(Outcome(good).first, "acknowledged");
}

// Fields a command can be resolved without: no pane is a stale command, no
// kind a denial.
TEST_F(Controls, EmptyFieldsResolveAsTheirChecksSay) {
  Session("t", "Run tests? [y/n]");
  const std::string no_pane = coordinator_.QueueCommand(
      {.worker_id = "me", .task_id = "t", .pane_id = "", .capture_revision = Revision("t")});
  // An empty task ID matches no session, so the valid pane ID and revision do not help.
  const std::string no_task = coordinator_.QueueCommand(
      {.worker_id = "me", .task_id = "", .pane_id = w_.state.sessions.at("t").PaneID, .capture_revision = Revision("t")});
  const std::string no_kind = Queue("t", "");
  runControls(ctx_, w_);
  EXPECT_EQ(Outcome(no_pane), std::make_pair(std::string("stale"), std::string("session or pane changed")));
  EXPECT_EQ(Outcome(no_task), std::make_pair(std::string("stale"), std::string("session or pane changed")));
  // Acknowledged means the answer was typed, not that the operator agreed: the answer here is a
  // denial.
  EXPECT_EQ(Outcome(no_kind).first, "acknowledged");
  EXPECT_EQ(Pane("t").sent_text, std::vector<std::string>{"n\n"});
  EXPECT_EQ(Log().size(), 3u) << "each outcome told once";
}

TEST_F(Controls, BadCommandListsFailOnlyThatPassWithOneLine) {
  Session("t", "[y/n]");
  const std::string good = Queue("t");
  struct Case {
    const char* name;
    std::string body;
    std::string log;
  };
  // The order matters. Both cases run on the same worker, so the second failure is reported as
  // pass 2 of a streak that the first one started.
  const Case kCases[] = {
      {"not a list", R"({"commands":[]})", "poll controls: json: cannot read command list: want array, got object"},
      // The list still fails, another way: told with the count.
      {"not JSON", "<html>", "poll controls failed on 2 passes: invalid character '<' looking for beginning of value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::Fault bad;
    bad.method = "GET";
    bad.path_prefix = "/v1/federation/commands";
    bad.status = 200;
    bad.body = c.body;
    // One fault per pass. The good command stays queued behind it and is listed again once the
    // faults are used up.
    bad.times = 1;
    coordinator_.AddFault(bad);
    log_.clear();
    runControls(ctx_, w_);
    EXPECT_EQ(Log(), std::vector<std::string>{c.log});
    EXPECT_TRUE(Pane("t").sent_text.empty());
    // A list that cannot be read resolves nothing, so no command is wrongly rejected because of
    // it.
    EXPECT_TRUE(coordinator_.Resolutions().empty());
  }
  runControls(ctx_, w_);
  EXPECT_EQ(Outcome(good).first, "acknowledged") << "the next list is handled";
}

TEST_F(Controls, ACommandListedAgainIsNeverTypedTwice) {
  Session("t", "Run tests? [y/n]");
  const std::string id = Queue("t", kGrant, "c1");
  testing::Fault lost;
  lost.method = "POST";
  lost.path_prefix = "/v1/federation/commands/c1";
  // Covers the first two passes: one that types the answer and one that only repeats the
  // resolution. The restarted worker's resolution is the third and gets through.
  lost.times = 2;
  coordinator_.AddFault(lost);

  runControls(ctx_, w_);
  EXPECT_EQ(Pane("t").sent_text, std::vector<std::string>{"y\n"});
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "task t: approval typed into pane " + Pane("t").pane_id + " (command c1, grant_approval)",
                       "ack command c1: federation: 500 Internal Server Error: injected failure"}));
  // Listed again, the pane showing the very same prompt: the revision check
  // alone would pass.
  runControls(ctx_, w_);
  // Restarted, and the agent has moved on to another prompt.
  host_->SetPaneText(w_.state.sessions["t"].PaneID, "Run lint? [y/n]");
  // Only services, the state path and sessions are carried over. The cache starts empty, so the
  // restarted worker can learn from the file alone that c1 was already answered.
  worker restarted;
  restarted.services.api = w_.services.api;
  restarted.services.tolvar = w_.services.tolvar;
  restarted.settings.statePath = w_.settings.statePath;
  restarted.state.sessions = w_.state.sessions;
  runControls(ctx_, restarted);
  // The pane now shows different text, so a fresh check would give stale. Acknowledged shows that
  // the recorded outcome is sent.
  EXPECT_EQ(Outcome(id), std::make_pair(std::string("acknowledged"), std::string()));
  EXPECT_EQ(Pane("t").sent_text, std::vector<std::string>{"y\n"});
  // Counts requests and not typed text, so a second attempt that typed nothing would show as well.
  EXPECT_EQ(host_->Requests("pane.send_text").size(), 1u);
  runControls(ctx_, restarted);
  EXPECT_FALSE(Exists(w_.settings.statePath + ".commands")) << "forgotten once no longer listed";
}

// A command list that misses a command once (a coordinator glitch) does not
// make its record go while its resolution has not got through: listed
// again, it is resolved, not typed again. An unresolved record goes only
// when it is old.
TEST_F(Controls, ARecordStaysUntilItsResolutionIsAccepted) {
  // Time stands still unless the test moves it, so the age of a record is exact and no test has to
  // wait.
  struct FixedClock : WallClock {
    Time now = Time::NowUTC();
    Time Now() const override { return now; }
  } clock;
  w_.services.wallClock = &clock;
  Session("t", "Delete the build? [y/n]");
  const std::string id = Queue("t", kGrant, "c1");
  testing::Fault lost;
  lost.method = "POST";
  lost.path_prefix = "/v1/federation/commands/c1";
  // Only the first resolution is lost, which leaves a record that is delivered but not resolved.
  lost.times = 1;
  coordinator_.AddFault(lost);
  runControls(ctx_, w_);
  ASSERT_EQ(Pane("t").sent_text, std::vector<std::string>{"y\n"});

  testing::Fault empty;
  empty.method = "GET";
  empty.path_prefix = "/v1/federation/commands";
  empty.status = 200;
  empty.body = "[]";
  empty.times = 1;
  coordinator_.AddFault(empty);
  runControls(ctx_, w_);
  // The record is unresolved and has no age on the fixed clock, so neither reason to drop it
  // applies.
  EXPECT_EQ(w_.cache.typedCommands.size(), 1u) << "one empty list proves nothing";
  // The real list is back and holds c1 again. The worker finds the record and sends its outcome
  // without touching the pane.
  runControls(ctx_, w_);
  EXPECT_EQ(Outcome(id).first, "acknowledged");
  EXPECT_EQ(Pane("t").sent_text, std::vector<std::string>{"y\n"}) << "never typed twice";
  runControls(ctx_, w_);
  EXPECT_TRUE(w_.cache.typedCommands.empty()) << "resolved and no longer listed";

  // A record whose resolution never got through goes a day after its input.
  w_.cache.typedCommands.push_back({.ID = "gone", .Delivered = true, .At = clock.now});
  // Resolved is left unset in this record and the clock has not moved, so being absent from the
  // list is not enough to drop it.
  runControls(ctx_, w_);
  EXPECT_EQ(w_.cache.typedCommands.size(), 1u);
  // 25 hours is just past the one-day limit, measured from the record's At.
  clock.now = clock.now.Add(std::chrono::hours(25));
  runControls(ctx_, w_);
  EXPECT_TRUE(w_.cache.typedCommands.empty());
}

TEST_F(Controls, AnUncertainDeliveryIsNotRepeatedButARefusalIsRetried) {
  Session("t", "Continue? (y/n)");
  testing::Fault lost;
  lost.method = "POST";
  // Matches any command, as the coordinator picks these IDs. The list request is a GET and is not
  // affected.
  lost.path_prefix = "/v1/federation/commands/";
  lost.times = 1;

  const std::string uncertain = Queue("t");
  // The connection closes without an answer, so the worker cannot know whether the text arrived.
  // It must count the input as possibly typed.
  host_->SetFault("pane.send_text", {.hang_up = true, .times = 1});
  coordinator_.AddFault(lost);
  runControls(ctx_, w_);  // rejected, and the rejection is lost
  // The hang-up is used up by now, so a second attempt would succeed and end as acknowledged.
  // Getting the same rejection again shows that nothing was sent twice.
  runControls(ctx_, w_);
  auto [status, message] = Outcome(uncertain);
  EXPECT_EQ(status, "rejected");
  EXPECT_EQ(message, "tolvar did not acknowledge input: EOF");
  EXPECT_EQ(host_->Requests("pane.send_text").size(), 1u);

  const std::string refused = Queue("t");
  // A refusal is a definite answer that nothing was typed, so its record must not block another
  // try.
  host_->SetFault("pane.send_text", {.refuse = "busy", .times = 1});
  // The rejection has to be lost again: had it arrived, the command would be settled and not
  // listed for the second pass.
  coordinator_.AddFault(lost);
  runControls(ctx_, w_);
  runControls(ctx_, w_);
  EXPECT_EQ(Outcome(refused).first, "acknowledged") << "a refusal typed nothing, so it may be answered";
  // The single entry comes from the retry after the refusal. The hang-up and the refusal left no
  // text in the pane.
  EXPECT_EQ(Pane("t").sent_text, std::vector<std::string>{"y\n"});
}

TEST_F(Controls, InputIsNotSentWhenItCannotBeRecorded) {
  Session("t", "[y/n]");
  const std::string id = Queue("t");
  testing::WriteTestFile(dir_.Path("file"), "");
  // The parent of this path is a regular file, so the directory for the record cannot be made. The
  // record has to be written before the input is sent, or a restart could type the answer twice.
  w_.settings.statePath = dir_.Path("file/worker.json");
  runControls(ctx_, w_);
  // No resolution goes out either. Nothing was typed, so the command can still be answered later.
  EXPECT_EQ(Outcome(id).first, "pending") << "tried again on the next pass";
  EXPECT_TRUE(Pane("t").sent_text.empty());
  ASSERT_EQ(Log().size(), 1u);
  // Compares only the start of the line, because the reason after the last colon is the system's
  // own wording.
  EXPECT_EQ(Log()[0].rfind("record command " + id + ": mkdir " + dir_.Path("file") + ": ", 0), 0u) << Log()[0];
}

}  // namespace
}  // namespace velmora::daemon
