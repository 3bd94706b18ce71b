// The scripted agent's pieces that the worker depends on: what it reads
// from a terminal, the transcripts it leaves (read back with the worker's
// own readers, at the places the worker looks), its scenarios and its
// handoff report (parsed with the worker's parser); and its command line.
#include <gtest/gtest.h>

#include "cmd/velmora-scripted-agent/agent.h"
#include "cmd/velmora-scripted-agent/scenario.h"
#include "cmd/velmora-scripted-agent/transcript.h"
#include "internal/harness/handoff_report.h"
#include "internal/harness/occupancy.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace velmora::scripted {
namespace {

// Each case goes through the parser twice, whole and then split, and both rounds must give the
// same submitted inputs and the same echo. Next is drained until it returns nothing, and Echo is
// read once a round because it covers what was fed since the last call.
TEST(InputParser, TakesTypedLinesAndWholePastes) {
  struct Case {
    const char* name;
    std::string fed;
    std::vector<std::string> submitted;
    std::string echo;
  };
  // Erasing a character echoes "\b \b": step back, blank it, step back again. The two bytes of the
  // UTF-8 character take a single such erase, since they fill one cell. Its literal is split
  // before "a" because a hex escape would otherwise take that letter as a further digit. The paste
  // case submits "\n" for each CR inside the brackets but echoes "\r\n".
  const Case kCases[] = {
      {"enter as CR or LF", "ab\rcd\n", {"ab", "cd"}, "ab\r\ncd\r\n"},
      {"backspace takes one character back", "abx\x7f\r", {"ab"}, "abx\b \b\r\n"},
      {"a UTF-8 character goes whole", "\xC3\xBC\x7f" "a\r", {"a"}, "\xC3\xBC\b \ba\r\n"},
      {"a paste keeps its line breaks until Enter", "\x1b[200~one\rtwo\r\rthree\x1b[201~\r",
       {"one\ntwo\n\nthree"}, "one\r\ntwo\r\n\r\nthree\r\n"},
      {"other escape sequences are dropped", "a\x1b[A\x1b[1;5Cb\x1bOc\r", {"ab"}, "ab\r\n"},
      {"nothing before Enter", "half", {}, "half"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InputParser p;
    // Byte by byte and all at once read the same.
    for (bool split : {false, true}) {
      if (split) {
        // One byte per Feed cuts escape sequences, paste markers and UTF-8 characters in the
        // middle, so the parser has to carry its partial state from call to call.
        for (char ch : c.fed) p.Feed(std::string_view(&ch, 1));
      } else {
        p.Feed(c.fed);
      }
      std::vector<std::string> got;
      while (auto line = p.Next()) got.push_back(*line);
      EXPECT_EQ(got, c.submitted);
      EXPECT_EQ(p.Echo(), c.echo);
      // A new parser for the second round: the "half" case leaves text that was not submitted,
      // which must not run into the next feed.
      p = InputParser();
    }
  }
}

TEST(Transcript, ClaudeIsFoundAndReadWhereTheWorkerLooks) {
  testing::TempDir dir;
  // The underscore and the dot are there for the project key, which turns both into dashes:
  // "wt_1.x" ends up as "wt-1-x".
  const std::string wt = dir.Path("work/wt_1.x");
  ASSERT_TRUE(MkdirAll(wt));
  auto t = OpenTranscript("claude", wt, "velmora/T-1", 200000, {dir.Path("home"), ""});
  ASSERT_TRUE(t) << t.error().Text();
  // Only the directory can be predicted, because the file name is a random UUID.
  EXPECT_EQ(DirName((*t)->path()), dir.Path("home/.claude/projects/") + ClaudeProjectKey(wt));
  ASSERT_TRUE((*t)->User("Read TASK.md at the worktree root and execute it."));
  ASSERT_TRUE((*t)->Call("Reading", {}, {20000, 12000, 150}));
  // A shell call makes the transcript write three lines: the text, the tool use and the tool
  // result. The first two repeat the same usage, so the reader is also tested on not adding it
  // twice.
  ToolCall commit{ToolCall::Kind::kShell, "", "", "git commit -m x", "ok", true};
  ASSERT_TRUE((*t)->Call("Committing", commit, {31000, 20000, 300}));

  auto usage = harness::ClaudeUsage((*t)->path());
  ASSERT_TRUE(usage) << usage.error().Text();
  // The second call's 31000 tokens are written as 3 uncached, 10997 newly cached and 20000 read
  // from the cache. The sum must come back as 31000, without the first call's 20000.
  EXPECT_EQ(usage->Input + usage->CacheRead + usage->CacheWrite, 31000) << "the last call's whole prompt";
  EXPECT_EQ(usage->CacheRead, 20000);
  EXPECT_EQ(usage->Output, 300);

  const char* old_home = std::getenv("HOME");
  // The value is copied before HOME is changed, because setenv may invalidate the pointer getenv
  // returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.Path("home").c_str(), 1);
  auto found = harness::ClaudeSessionFile(wt);
  ::setenv("HOME", saved.c_str(), 1);
  // HOME is put back before this assertion, since a failed ASSERT leaves the test at once and
  // would leak the temporary home into later tests.
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (*t)->path());
}

// Two rollouts share one Codex home and one day's directory, so the lookup has to tell them apart
// by the worktree recorded inside them.
TEST(Transcript, CodexRolloutNamesItsWorktreeAndGrowsTurnByTurn) {
  testing::TempDir dir;
  const std::string a = dir.Path("wt/A"), b = dir.Path("wt/B");
  ASSERT_TRUE(MkdirAll(a) && MkdirAll(b));
  const TranscriptHome where{dir.Path("home"), dir.Path("codex")};
  auto ta = OpenTranscript("codex", a, "velmora/A", 272000, where);
  auto tb = OpenTranscript("codex", b, "velmora/B", 272000, where);
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ((*ta)->path().rfind(dir.Path("codex/sessions/"), 0), 0u) << (*ta)->path();
  ASSERT_TRUE((*ta)->Call("one", {}, {50000, 30000, 10}));
  ASSERT_TRUE((*ta)->Call("two", {ToolCall::Kind::kWrite, a + "/NOTES", "hi\n", "", "", true}, {90000, 50000, 20}));
  // B is written last, so a lookup that simply took the most recently changed file would return
  // the wrong rollout.
  ASSERT_TRUE((*tb)->Call("b", {}, {15000, 0, 10}));

  auto found = harness::CodexActiveRollout(Context::Background(), dir.Path("codex"), a);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (*ta)->path()) << "its own rollout, not the newest";
  auto reading = harness::ReadTranscript(harness::TranscriptFormat::kCodex, *found);
  ASSERT_TRUE(reading);
  // The reading must be the last call's prompt. The running total in the same event is 50000 +
  // 90000 = 140000, and taking that would overstate how full the window is.
  EXPECT_EQ(reading->usage.Input + reading->usage.CacheRead, 90000);
  EXPECT_EQ(reading->usage.CacheRead, 50000);
  EXPECT_EQ(reading->window, 272000);
  EXPECT_FALSE(OpenTranscript("opencode", a, "", 1, where));
}

TEST(Scenario, TaskEntriesOverrideAndFaultsAreNamed) {
  const TaskInfo task = ParseTaskFile("# Task T-2\n\nTake notes\n\n- Project: demo\n");
  EXPECT_EQ(task.id, "T-2");
  EXPECT_EQ(task.title, "Take notes");
  // The third line starts with "- " here, so it belongs to the list and is not taken as a title.
  EXPECT_EQ(ParseTaskFile("# Task T-3\n\n- Project: demo\n").title, "") << "no title line";

  // The task's entry replaces the window and the whole step list, while pause_above, which it does
  // not name, keeps the value from the top level.
  auto s = ParseScenario(R"({"pause_above": 0.8, "steps": [{"say": "x"}],
      "tasks": {"T-2": {"window": 1000, "steps": [{"write": "{task}.txt", "text": "{title}\n", "tokens": 7},
                                                  {"commit": "notes for {task}"}, {"ask": "ok?"}, {"done": true}]}}})",
                         task);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->window, 1000);
  EXPECT_DOUBLE_EQ(s->pause_above, 0.8);
  ASSERT_EQ(s->steps.size(), 4u);
  EXPECT_EQ(s->steps[0].path, "T-2.txt");
  EXPECT_EQ(s->steps[0].text, "Take notes\n");
  EXPECT_EQ(s->steps[0].tokens, 7);
  EXPECT_EQ(s->steps[1].text, "notes for T-2");

  struct Bad {
    const char* text;
    const char* error;
  };
  // Each text has one fault. In the last, window 0 passes as a count and is then refused as a
  // size, although the fault sits in the task's own entry.
  const Bad kBad[] = {
      {"[]", "scenario: want an object"},
      {R"({"steps": []})", "scenario: no steps for task \"T-2\""},
      {R"({"steps": [{"say": "a", "done": true}]})", "scenario: step 1: want exactly one of"},
      {R"({"steps": [{"write": "../x", "text": ""}]})", "scenario: step 1: the path must stay inside the worktree"},
      {R"({"steps": [{"write": "/etc/x", "text": ""}]})", "scenario: step 1: the path must stay inside the worktree"},
      {R"({"steps": [{"commit": ""}]})", "scenario: step 1: a commit needs a message"},
      {R"({"steps": [{"say": "a", "tokens": -1}]})", "scenario: step 1: tokens must be a count"},
      {R"({"pause_above": 1, "steps": [{"say": "a"}]})", "scenario: pause_above must be"},
      {R"({"steps": [{"say": "a"}], "tasks": {"T-2": {"window": 0}}})", "scenario: window must be positive"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.text);
    auto r = ParseScenario(b.text, task);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, because some of the expected texts leave out the
    // tail, such as the list of actions.
    EXPECT_EQ(r.error().Text().rfind(b.error, 0), 0u) << r.error().Text();
  }
}

TEST(Scenario, ResumesAfterTheLastCommitInHistoryAndReportsWhatIsLeft) {
  auto steps = DefaultScenario({"T-1", "Notes"}, "Push?").steps;
  // The question adds a step: say, write, commit, ask, done.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(ResumeAt(steps, {"velmora: TASK.md", "initial commit"}), 0u);
  // The commit is at index 2, so work goes on at 3, even though a snapshot commit that matches no
  // step is also in the history.
  EXPECT_EQ(ResumeAt(steps, {"velmora: pre-release WIP snapshot (cl-t-1)", "notes for T-1", "velmora: TASK.md"}), 3u);

  // The loop includes steps.size() itself, the state in which the plan is finished and the report
  // has no step to name.
  for (size_t next = 0; next <= steps.size(); ++next) {
    SCOPED_TRACE(next);
    auto answer = harness::parseHandoffAnswer(BuildReport(steps, next));
    ASSERT_TRUE(answer) << answer.error().Text() << "\n" << BuildReport(steps, next);
    // With five steps, next = 0 leaves 4 remaining, and both next = 4 and next = 5 leave 0.
    // Comparing next + 1 first keeps the unsigned subtraction from wrapping.
    EXPECT_EQ(answer->Remaining.size(), next + 1 < steps.size() ? steps.size() - next - 1 : 0u);
  }
  // The 300 characters go into the path, the part of a write step that its description shows.
  Step long_one{Step::Kind::kWrite, "", std::string(300, 'p'), 1};
  EXPECT_TRUE(harness::parseHandoffAnswer(BuildReport({long_one, long_one}, 0))) << "long steps are cut to fit";
}

// A bad command line is refused before the agent shows anything: the
// program's name, the reason and the usage, status 2.
TEST(CommandLine, BadOnesAreRefusedWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  // The first four faults are reported through the shared argument parser and the others by main's
  // own checks. Of the number flags here only the window's message says "above 0", because its
  // minimum is 1. The value 10000000000000 is above the largest count main accepts.
  const Case kCases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--scenario"}, "option --scenario needs a value"},
      {{"--no-trust-dialog=1"}, "option --no-trust-dialog takes no value"},
      {{"steps.json"}, "unexpected argument \"steps.json\""},
      {{"--harness", "gemini"}, "--harness is claude or codex, not \"gemini\""},
      {{"--step-delay", "-5"}, "--step-delay wants a whole number, got \"-5\""},
      {{"--window=0"}, "--window wants a whole number above 0, got \"0\""},
      {{"--tokens-per-step", "10000000000000"}, "--tokens-per-step wants a whole number, got \"10000000000000\""},
      {{"--pause-above", "1"}, "--pause-above wants a share below 1"},
      {{"--pause-above", "0.5x"}, "--pause-above wants a share below 1"},
  };
  // The environment passed in names only PATH, so no TOLVAR_ or VELMORA_ setting is handed over
  // that could change the defaults.
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  for (const Case& c : kCases) {
    std::vector<std::string> argv{testing::BinDir() + "/velmora-scripted-agent"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::RunResult r = testing::RunProgram(argv, env);
    EXPECT_EQ(r.status, 2) << c.why;
    EXPECT_TRUE(r.output.starts_with("velmora-scripted-agent: " + c.why + "\nusage: velmora-scripted-agent "))
        << r.output;
  }
  // Asking for help is not an error: status 0, and the usage comes first with no line giving a
  // reason.
  testing::RunResult help = testing::RunProgram({testing::BinDir() + "/velmora-scripted-agent", "-h"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("usage: velmora-scripted-agent ")) << help.output;
}

}  // namespace
}  // namespace velmora::scripted
