// Finalisation on real git: a task worktree with a bare remote, every step's
// failure with its exact text, what a repeated attempt finds, and the usage
// receipt's three forms.
#include "internal/worker/delivery.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <regex>

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "testing/support/git_repo.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace velmora::daemon {
namespace {

using testing::WriteTestFile;

// A task worktree on velmora/T-1 with its TASK.md commit, a bare remote
// and a worker that knows the task and its project.
struct World {
  // Order matters here: the branch and worktree must exist before TASK.md can be committed on it,
  // and the hash is taken from the very bytes committed. The cached task is a copy of task_, so it
  // renders the same text until a test edits it; that is what lets finalize, given a session with
  // a hash, put TASK.md back. The TASK.md commit is not pushed, so a first delivery has something
  // to send even when the agent changed nothing.
  World() {
    task_.ID = "T-1";
    task_.Source = "test";
    task_.ExternalID = "T-1";
    task_.Project = "demo";
    w_.settings.harnessID = "worker-1";
    w_.settings.harness = "claude";
    w_.state.tasks["T-1"] = task_;
    w_.settings.projects["demo"] = projectConfig{git_.base(), dir_.Path("wt"), "origin", ""};
    wt_ = dir_.Path("wt/T-1");
    git_.Git(git_.base(), {"worktree", "add", "-q", "-b", "velmora/T-1", wt_, "HEAD"});
    const std::string task_md = continuity::RenderTaskFile(task_);
    git_.Commit(wt_, {{"TASK.md", task_md}}, "velmora: TASK.md");
    s_.PaneID = "%3";
    s_.Worktree = wt_;
    s_.TaskFileSHA = domain::Hash(task_md);
  }
  // Asks the bare remote itself rather than a tracking ref in the worktree, so it proves what a
  // push left there. The text keeps git's trailing newline, which is why callers compare with the
  // SHA plus "\n".
  std::string RemoteHead(const std::string& branch) {
    return git_.Git(git_.remote(), {"rev-parse", "refs/heads/" + branch});
  }

  // Must be declared before git_, whose initializer already calls dir_.Path; being first, it is
  // also destroyed last, after the members that use paths inside it.
  testing::TempDir dir_;
  testing::GitRepo git_{dir_.Path("git")};
  domain::Task task_;
  worker w_;
  std::string wt_;
  tolvar::Session s_;
  Context ctx_ = Context::Background();
};

// Each test gets a fresh World as its base. The table tests that damage the repository build
// another World for each case instead, so one case's damage cannot reach the next.
class Finalize : public ::testing::Test, public World {};

// Runs everything for real except the nth git command whose arguments after
// "-C dir" begin with `args`, which fails with exit status 1.
class FailingRunner final : public Runner {
 public:
  // nth counts from 1 and counts matching commands only: {"rev-parse", "HEAD"} with 2 lets
  // finalize read its base SHA and fails its later read of the result SHA.
  FailingRunner(std::vector<std::string> args, int nth) : args_(std::move(args)), nth_(nth) {}
  // The arguments start at argv[3], after the program, "-C" and the directory, and the size test
  // keeps std::equal from reading past a shorter command. Because && stops early, seen_ grows only
  // for a command that matches.
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd, ProcessResult* partial) const override {
    if (cmd.argv.size() >= 3 + args_.size() && std::equal(args_.begin(), args_.end(), cmd.argv.begin() + 3) &&
        ++seen_ == nth_) {
      // A failing command's output travels through partial, not through the error, so both must be
      // set for the step error to read "injected\n: exit status 1".
      if (partial != nullptr) partial->output = "injected\n";
      return Fail("exit status 1");
    }
    return DefaultRunner().Run(ctx, cmd, partial);
  }

 private:
  std::vector<std::string> args_;
  int nth_;
  // Mutable because Run is const in the Runner interface, yet the count has to survive from one
  // command to the next.
  mutable int seen_ = 0;
};

// Runs everything for real, but lets another worker push to the branch just
// before the remote is asked for it.
class RacingRunner final : public Runner {
 public:
  explicit RacingRunner(World& w) : w_(w) {}
  // The ls-remote call is the one moment between finalize's push and its check, so hooking it
  // makes the race happen on every run without any timing.
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd, ProcessResult* partial) const override {
    if (cmd.argv.size() > 3 && cmd.argv[3] == "ls-remote") {
      std::string other = w_.git_.Clone(w_.dir_.Path("racer"));
      // The racer starts from the commit finalize has just pushed, so its own push is a
      // fast-forward; built on an older commit it would be rejected and the remote would not move.
      w_.git_.Git(other, {"fetch", "-q", "origin", "velmora/T-1"});
      w_.git_.Git(other, {"switch", "-q", "-c", "velmora/T-1", "FETCH_HEAD"});
      w_.git_.Commit(other, {{"race.txt", "mine\n"}}, "racer");
      w_.git_.Git(other, {"push", "-q", "origin", "velmora/T-1"});
    }
    return DefaultRunner().Run(ctx, cmd, partial);
  }

 private:
  World& w_;
};

TEST_F(Finalize, CommitsEverythingButTheMarkerPushesAndVerifies) {
  // Read before anything is written, since finalize takes its base from HEAD on entry and its own
  // commit then moves HEAD.
  const std::string base = git_.Head(wt_);
  WriteTestFile(wt_ + "/src/greet.txt", "hello\n");
  WriteTestFile(wt_ + "/.velmora/done", "");
  w_.settings.projects["demo"].QualityGate = "test -f src/greet.txt && echo gate ran";
  auto e = finalize(ctx_, w_, "T-1", s_);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->BaseSHA, base);
  EXPECT_NE(e->ResultSHA, base);
  EXPECT_EQ(e->ResultSHA, git_.Head(wt_));
  EXPECT_EQ(RemoteHead("velmora/T-1"), e->ResultSHA + "\n");
  EXPECT_EQ(git_.Git(wt_, {"log", "-1", "--format=%s"}), "velmora: complete T-1\n");
  // TASK.md is missing from the list because it was put back with the bytes already committed,
  // which leaves nothing of it to stage.
  EXPECT_EQ(git_.Git(wt_, {"show", "--name-only", "--format=", "HEAD"}), "src/greet.txt\n");
  EXPECT_EQ(git_.Git(wt_, {"status", "--porcelain"}), "?? .velmora/\n") << "the marker stays out";

  auto doc = json::Parse(EncodeEvidence(*e));
  ASSERT_TRUE(doc);
  const std::string text = EncodeEvidence(*e);
  const std::string want_prefix = R"({"task_id":"T-1","project":"demo","worker":"worker-1","harness":"claude","pane_id":"%3","base_sha":")" +
                                  base + R"(","result_sha":")" + e->ResultSHA +
                                  R"(","branch":"velmora/T-1","remote":"origin","quality_gate":"test -f src/greet.txt \u0026\u0026 echo gate ran","gate_exit":0,"completed_at":")";
  // Only the part before the completion time can be compared exactly; the next check settles for
  // the UTC "Z" and the closing brace.
  EXPECT_EQ(text.substr(0, want_prefix.size()), want_prefix);
  EXPECT_TRUE(text.ends_with("Z\"}")) << text;

  // Again on the same state: nothing staged, the same commit is pushed again.
  auto again = finalize(ctx_, w_, "T-1", s_);
  ASSERT_TRUE(again) << again.error().Text();
  // The second attempt starts where the first ended: HEAD is already the result commit, so it
  // becomes the base, and with nothing new staged it is the result as well.
  EXPECT_EQ(again->BaseSHA, e->ResultSHA);
  EXPECT_EQ(again->ResultSHA, e->ResultSHA);
}

// With an empty index diff finalize skips the commit, so base and result are the same SHA, and the
// push creates the remote branch from the TASK.md commit alone.
TEST_F(Finalize, NoChangeAndNoGateDeliversTheUnchangedBranch) {
  const std::string head = git_.Head(wt_);
  WriteTestFile(wt_ + "/.velmora/done", "");
  auto e = finalize(ctx_, w_, "T-1", s_);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->BaseSHA, head);
  EXPECT_EQ(e->ResultSHA, head);
  EXPECT_EQ(EncodeEvidence(*e).find("quality_gate"), std::string::npos);
  EXPECT_EQ(RemoteHead("velmora/T-1"), head + "\n");
}

TEST_F(Finalize, EachStepFailsWithItsText) {
  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::string want;  // the error text, or its beginning when it ends in "*"
  };
  const Case kCases[] = {
      {"task not cached", [](World& f) { f.w_.state.tasks.clear(); }, "task cache missing"},
      {"project not configured", [](World& f) { f.w_.settings.projects.clear(); },
       "project \"demo\" is not configured on worker"},
      {"TASK.md changed and the task with it",
       [](World& f) {
         WriteTestFile(f.wt_ + "/TASK.md", "mine\n");
         // Changing the title changes what the task renders, so the rendering no longer matches
         // the session's hash and the agent's edit cannot be undone from it.
         f.w_.state.tasks["T-1"].Title = "renamed";
       },
       "verify immutable TASK.md: task T-1 no longer renders the TASK.md of hash *"},
      {"TASK.md changed without a hash",
       [](World& f) {
         // Without a hash finalize takes its other path: it asks git diff whether TASK.md changed
         // and refuses the edit instead of putting the file back.
         f.s_.TaskFileSHA.clear();
         WriteTestFile(f.wt_ + "/TASK.md", "mine\n");
       },
       "TASK.md was modified"},
      {"not a worktree", [](World& f) { f.s_.Worktree = f.dir_.Path("nowhere"); f.s_.TaskFileSHA.clear(); },
       "base sha: fatal: cannot change to '*"},
      {"gate fails",
       [](World& f) { f.w_.state.tasks["T-1"].QualityGate = "echo 'two tests failed'; exit 3"; },
       "quality gate \"echo 'two tests failed'; exit 3\": two tests failed\n: exit status 3"},
      {"detached HEAD", [](World& f) { f.git_.Git(f.wt_, {"checkout", "-q", "--detach"}); },
       "result branch: : HEAD is not on a branch"},
      {"agent switched to main",
       [](World& f) { f.git_.Git(f.wt_, {"switch", "-q", "-c", "main-work"}); },
       "result branch: main-work: not the task branch (want \"velmora/T-1\")"},
      // Taken after finalisation began, so not known stale.
      {"staging",
       [](World& f) {
         // A linked worktree keeps its index under the main repository's .git/worktrees/<name>,
         // not in its own directory, so this is the lock that git add runs into.
         const std::string lock = f.git_.base() + "/.git/worktrees/T-1/index.lock";
         WriteTestFile(lock, "");
         const timeval later[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
         ASSERT_EQ(::utimes(lock.c_str(), later), 0);
       },
       "stage result: fatal: Unable to create *"},
      {"result commit unreadable",
       [](World& f) {
         // Static because the lambda returns before finalize runs, and the worker keeps only a
         // pointer to the runner.
         static FailingRunner second_head({"rev-parse", "HEAD"}, 2);
         f.w_.services.runner = &second_head;
       },
       "result sha: injected\n: exit status 1"},
      {"remote refuses",
       [](World& f) { f.w_.settings.projects["demo"].Remote = f.dir_.Path("no-remote.git"); },
       "push result: fatal: *"},
      {"a commit is staged but cannot be made",
       [](World& f) {
         // Something must be staged, or finalize would skip the commit and the hook would never
         // run.
         WriteTestFile(f.wt_ + "/new.txt", "x\n");
         f.git_.Git(f.wt_, {"config", "core.hooksPath", f.dir_.Path("hooks")});
         WriteTestFile(f.dir_.Path("hooks/pre-commit"), "#!/bin/sh\necho refused by hook\nexit 1\n");
         ::chmod(f.dir_.Path("hooks/pre-commit").c_str(), 0755);
       },
       "commit result: refused by hook\n: exit status 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    World f;
    c.arrange(f);
    auto e = finalize(f.ctx_, f.w_, "T-1", f.s_);
    ASSERT_FALSE(e);
    // A trailing "*" is used where the text goes on with a path, a hash or git's own wording; the
    // other texts must match to the last character.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(e.error().Text().starts_with(c.want.substr(0, c.want.size() - 1))) << e.error().Text();
    } else {
      EXPECT_EQ(e.error().Text(), c.want);
    }
  }
}

// A gate run is told when it starts and when it ends, with how long it
// took and, when it failed, why.
TEST_F(Finalize, AGateRunIsToldWithItsResultAndDuration) {
  struct Case {
    const char* gate;
    const char* ending;  // of the second line, after the gate's name (a pattern)
  };
  // The three gates lie on both sides of the 300 ms limit: 0.2 s passes, an immediate exit 3 fails
  // by itself, and 5 s is cut off. The cut-off gate's time is matched from 0.3 s upwards because
  // killing it takes a little longer than the limit.
  const Case kCases[] = {
      {"sleep 0.2", R"( passed in 0\.[2-9]s)"},
      {"echo no; exit 3", R"( failed in 0\.[0-9]s: exit status 3)"},
      {"sleep 5", R"( failed in 0\.[3-9]s: killed after the time limit of 0\.3s)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.gate);
    World f;
    f.w_.settings.gateTimeout = std::chrono::milliseconds(300);
    f.w_.state.tasks["T-1"].QualityGate = c.gate;
    testing::LogCapture log;
    (void)finalize(f.ctx_, f.w_, "T-1", f.s_);
    const std::vector<std::string> lines = log.Take();
    const std::string named = "task T-1: quality gate " + Quote(c.gate);
    // Exactly two lines, so a start without an end, or an end told twice, fails here before the
    // texts are compared.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], named + " started");
    ASSERT_TRUE(lines[1].starts_with(named)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[1].substr(named.size()), std::regex(c.ending))) << lines[1];
  }
}

TEST_F(Finalize, ACommitThatReachesTheRemoteBetweenPushAndCheckFailsTheCheck) {
  RacingRunner racing(*this);
  w_.services.runner = &racing;
  auto e = finalize(ctx_, w_, "T-1", s_);
  ASSERT_FALSE(e);
  const std::string racer = git_.Head(dir_.Path("racer"));
  // The quoted answer holds the tab of ls-remote as a literal \t and has lost its newline, since
  // finalize trims before quoting. The SHA after "at" is the worktree's HEAD, the commit finalize
  // itself pushed.
  EXPECT_EQ(e.error().Text(), "verify pushed sha: got \"" + racer + "\\trefs/heads/velmora/T-1\": the remote branch is not at " +
                                  git_.Head(wt_));
}

// For the readable transcript consumed is 10 + 200 + 30 = 240; the 7 output tokens are reported
// but not added. An unknown harness still gets all the counts, as zeros, whereas the two forms
// without usage carry only consumed, the harness ID and, after a failed read, the error.
TEST_F(Finalize, UsageReceiptForms) {
  const std::string transcript = dir_.Path("t.jsonl");
  WriteTestFile(transcript,
                R"({"type":"assistant","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":30,"output_tokens":7}}})"
                "\n");
  struct Case {
    const char* name;
    std::string harness;
    std::string session_file;
    std::string want;
  };
  const Case kCases[] = {
      {"claude transcript", "claude", transcript,
       R"({"cache_read_tokens":200,"cache_write_tokens":30,"consumed":240,"harness_id":"worker-1","input_tokens":10,"output_tokens":7})"},
      {"unreadable", "claude", dir_.Path("missing.jsonl"),
       R"({"consumed":0,"error":"open )" + dir_.Path("missing.jsonl") +
           R"(: No such file or directory","harness_id":"worker-1"})"},
      {"unknown harness reads nothing", "aider", transcript,
       R"({"cache_read_tokens":0,"cache_write_tokens":0,"consumed":0,"harness_id":"worker-1","input_tokens":0,"output_tokens":0})"},
      // No session file, and no transcript where Claude keeps them.
      {"no transcript found", "claude", "", R"({"consumed":0,"harness_id":"worker-1"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    w_.settings.harness = c.harness;
    // A copy, so that one case's session file does not stay in the fixture's session for the next.
    tolvar::Session s = s_;
    s.SessionFile = c.session_file;
    EXPECT_EQ(json::Encode(usageReceipt(ctx_, w_, "T-1", s)), c.want);
  }
}

}  // namespace
}  // namespace velmora::daemon
