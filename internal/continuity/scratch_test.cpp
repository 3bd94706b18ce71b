/*
 * Runs scratch snapshots and their pushes against real git repositories in a temporary directory,
 * and reads the outcome back through git rather than trusting the returned status alone. The
 * fixture gives each test its own task worktree; a test arranges branches and uncommitted files
 * there, calls ScratchCommit or ScratchPush, then compares branch, HEAD, parent and status. Where
 * the order or number of git commands matters, a recording runner captures them. Tables that loop
 * over cases share one worktree, so a case must either leave it unchanged or start by resetting
 * it.
 */
#include "internal/continuity/scratch.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::continuity {
namespace {

// A task worktree on velmora/t-1 whose first commit holds TASK.md.
class ScratchTest : public ::testing::Test {
 public:
  // The GitRepo is built inside the temporary directory, so dir_ must already exist when git_ is
  // initialised.
  ScratchTest() : git_(dir_.path()) {
    wt_ = dir_.Path("worktrees/t-1");
    git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-1", wt_, "HEAD"});
    // src/a.txt is committed as well, so that tests can change a tracked file besides adding
    // untracked ones. The commit's hash is kept as the point that tables reset to and the parent
    // expected of a first snapshot.
    task_commit_ = git_.Commit(wt_, {{"TASK.md", "# Task t-1\n"}, {"src/a.txt", "a\n"}}, "velmora: TASK.md");
  }

  // Gives an empty string on a detached HEAD, so comparing with a branch name also catches a
  // worktree that was detached.
  std::string Branch() { return std::string(TrimSpace(git_.Git(wt_, {"branch", "--show-current"}))); }
  // Left untrimmed, because the first two columns of porcelain output tell staged from unstaged
  // changes and may be blanks. An empty string means a clean worktree. Within the fixture this
  // name hides the Status type, hence the auto for results in the tests.
  std::string Status() { return git_.Git(wt_, {"status", "--porcelain"}); }
  std::string Subject(const std::string& rev) { return std::string(TrimSpace(git_.Git(wt_, {"log", "-1", "--format=%s", rev}))); }
  std::string Parent(const std::string& rev) { return std::string(TrimSpace(git_.Git(wt_, {"rev-parse", rev + "^"}))); }

  // Declared before git_ on purpose: members are built in this order and destroyed in reverse, so
  // the directory outlives the repository object that uses it.
  testing::TempDir dir_;
  testing::GitRepo git_;
  std::string wt_;
  std::string task_commit_;
};

TEST_F(ScratchTest, ArgumentsAreCheckedFirst) {
  testing::WriteTestFile(wt_ + "/TASK.md", "edited\n");  // would fail the TASK.md check
  struct Case {
    const char* name;
    std::string branch;
    std::string message;
    const char* want;
  };
  // TASK.md is dirty in every case, so an argument error also proves that the argument check comes
  // before the TASK.md check. The case with branch "a b" and a blank message breaks two rules and
  // shows which one is reported.
  const Case kCases[] = {
      {"empty branch", "", "m", "invalid scratch branch"},
      {"blank in branch", "velmora/scratch/a b", "m", "invalid scratch branch"},
      {"tab in branch", "a\tb", "m", "invalid scratch branch"},
      {"line feed in branch", "a\nb", "m", "invalid scratch branch"},
      {"branch before message", "a b", " ", "invalid scratch branch"},
      {"blank message", "velmora/scratch/h", " \n\t", "scratch commit message required"},
      {"then TASK.md", "velmora/scratch/h", "m", "TASK.md is immutable"},
  };
  testing::RecordingRunner runner;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = ScratchCommit(Context::Background(), wt_, c.branch, c.message, runner);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
  }
  // One recorder spans all seven cases yet holds a single command: the first six are refused
  // before git runs, and the seventh stops at the status of TASK.md.
  EXPECT_EQ(runner.GitArgs(), std::vector<std::string>{"status --porcelain -- TASK.md"});
}

TEST_F(ScratchTest, TaskFileInStatusLeavesWorktreeAsItWas) {
  struct Case {
    const char* name;
    std::function<void(ScratchTest&)> edit;
  };
  const Case kCases[] = {
      {"modified", [](ScratchTest& t) { testing::WriteTestFile(t.wt_ + "/TASK.md", "edited\n"); }},
      {"staged",
       [](ScratchTest& t) {
         testing::WriteTestFile(t.wt_ + "/TASK.md", "edited\n");
         t.git_.Git(t.wt_, {"add", "TASK.md"});
       }},
      {"deleted", [](ScratchTest& t) { ASSERT_TRUE(RemoveFile(t.wt_ + "/TASK.md")); }},
      {"untracked",
       [](ScratchTest& t) {
         // Taking the file out of the index and committing that leaves it on disk but unknown to
         // HEAD, so git status lists it as untracked. This case moves HEAD, unlike the other
         // three.
         t.git_.Git(t.wt_, {"rm", "--quiet", "--cached", "TASK.md"});
         t.git_.Git(t.wt_, {"commit", "--quiet", "-m", "drop"});
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Brings TASK.md and the branch back to the first commit, whatever the previous case did to
    // index, file or history. Untracked files survive a hard reset, which is why the loop ends
    // with a clean.
    git_.Git(wt_, {"reset", "--quiet", "--hard", task_commit_});
    testing::WriteTestFile(wt_ + "/src/b.txt", "new work\n");
    c.edit(*this);
    // Taken after the edit, since the edit itself may commit and always changes the status.
    const std::string head = git_.Head(wt_), status = Status();

    auto st = ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "snapshot");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "TASK.md is immutable");
    EXPECT_EQ(git_.Head(wt_), head);
    // Equal porcelain text also shows that nothing was staged: after an add, src/b.txt would
    // change from untracked to added.
    EXPECT_EQ(Status(), status);
    EXPECT_EQ(Branch(), "velmora/t-1");
    git_.Git(wt_, {"clean", "--quiet", "-fd"});
  }
}

TEST_F(ScratchTest, CommitsWorkOnNewBranch) {
  testing::WriteTestFile(wt_ + "/src/a.txt", "a, changed\n");
  testing::WriteTestFile(wt_ + "/src/b.txt", "new\n");
  testing::RecordingRunner runner;
  auto st = ScratchCommit(Context::Background(), wt_, "velmora/scratch/h-1", "velmora: pre-release WIP snapshot (h-1)", runner);
  ASSERT_TRUE(st) << st.error().Text();

  // The empty answer of for-each-ref means there is no local branch, so the ancestor check is
  // skipped and six commands run. The second status comes after add -A and decides whether there
  // is anything to commit.
  EXPECT_EQ(runner.GitArgs(), (std::vector<std::string>{
                                  "status --porcelain -- TASK.md",
                                  "for-each-ref --format=%(refname) refs/heads/velmora/scratch/h-1",
                                  "switch -C velmora/scratch/h-1",
                                  "add -A",
                                  "status --porcelain",
                                  "commit -m velmora: pre-release WIP snapshot (h-1)",
                              }));
  EXPECT_EQ(Branch(), "velmora/scratch/h-1");
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(Subject("HEAD"), "velmora: pre-release WIP snapshot (h-1)");
  EXPECT_EQ(Parent("HEAD"), task_commit_);
  // This file was untracked before the call, so finding it in the commit shows that new files are
  // included, not only changes to tracked ones.
  EXPECT_EQ(git_.Git(wt_, {"show", "HEAD:src/b.txt"}), "new\n");
}

TEST_F(ScratchTest, NothingToCommitStillSwitches) {
  testing::RecordingRunner runner;
  ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/h-1", "m", runner));
  EXPECT_EQ(Branch(), "velmora/scratch/h-1");
  EXPECT_EQ(git_.Head(wt_), task_commit_);
  // The empty status ends the work. Running git commit here would exit with an error for want of
  // changes and turn a valid call into a failure.
  EXPECT_EQ(runner.GitArgs().back(), "status --porcelain");
}

// The local scratch branch exists and HEAD stands on it or has moved past
// it: the branch is reused, moved to HEAD, and the snapshot's parent is HEAD.
TEST_F(ScratchTest, BranchBehindHeadIsMovedToHead) {
  struct Case {
    const char* name;
    bool stay_on_scratch;  // the worktree is still on the scratch branch
  };
  const Case kCases[] = {
      {"same machine, still on the scratch branch", true},
      {"task branch moved past the scratch branch", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Returns to the task branch at its first commit from wherever the previous case ended. It
    // must precede the deletion below, because git refuses to delete a branch that is checked out;
    // the deletion may fail in the first case, where the branch does not exist yet.
    git_.Git(wt_, {"switch", "--quiet", "-C", "velmora/t-1", task_commit_});
    (void)git_.TryGit(wt_, {"branch", "--quiet", "-D", "velmora/scratch/h"});
    testing::WriteTestFile(wt_ + "/src/b.txt", "one\n");
    ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "first"));
    const std::string first = git_.Head(wt_);
    // Moving the task branch to the first snapshot and standing on it lets the next commit advance
    // the task branch while the scratch branch stays behind. Without the switch that commit lands
    // on the scratch branch, which then equals HEAD; a commit counts as its own ancestor, so both
    // cases pass the check.
    if (!c.stay_on_scratch) git_.Git(wt_, {"switch", "--quiet", "-C", "velmora/t-1", first});
    const std::string work = git_.Commit(wt_, {{"src/c.txt", "committed by the next agent\n"}}, "next agent");
    testing::WriteTestFile(wt_ + "/src/d.txt", "uncommitted\n");

    testing::RecordingRunner runner;
    auto st = ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "second", runner);
    ASSERT_TRUE(st) << st.error().Text();
    // Index 2 follows the TASK.md status and the for-each-ref that found the branch. The full ref
    // name keeps a tag or remote branch of the same name out of the comparison.
    EXPECT_EQ(runner.GitArgs()[2], "merge-base --is-ancestor refs/heads/velmora/scratch/h HEAD");
    EXPECT_EQ(Branch(), "velmora/scratch/h");
    EXPECT_EQ(Subject("HEAD"), "second");
    // The parent is the next agent's commit, not the first snapshot, so work committed between two
    // snapshots stays in the history.
    EXPECT_EQ(Parent("HEAD"), work);
    EXPECT_EQ(Status(), "");
  }
}

TEST_F(ScratchTest, DivergedBranchIsRefusedAndWorktreeUntouched) {
  // The scratch branch holds a commit HEAD lacks; moving it would lose it.
  git_.Git(wt_, {"branch", "velmora/scratch/h"});
  git_.Git(wt_, {"switch", "--quiet", "velmora/scratch/h"});
  const std::string other = git_.Commit(wt_, {{"src/a.txt", "scratch version\n"}}, "scratch");
  git_.Git(wt_, {"switch", "--quiet", "velmora/t-1"});
  // The same file differs in the scratch commit, so an attempt to take over that branch's content
  // would show up in the text compared at the end.
  testing::WriteTestFile(wt_ + "/src/a.txt", "uncommitted\n");
  testing::WriteTestFile(wt_ + "/src/b.txt", "new\n");
  const std::string status = Status();

  auto st = ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "m");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "scratch branch velmora/scratch/h is not an ancestor of HEAD");
  EXPECT_EQ(Branch(), "velmora/t-1");
  EXPECT_EQ(git_.Head(wt_), task_commit_);
  EXPECT_EQ(Status(), status);
  EXPECT_EQ(testing::ReadTestFile(wt_ + "/src/a.txt"), "uncommitted\n");
  // The ref must still point at the commit made on it; moving the branch to HEAD would have left
  // that commit without a branch.
  EXPECT_EQ(std::string(TrimSpace(git_.Git(wt_, {"rev-parse", "refs/heads/velmora/scratch/h"}))), other);
}

// After a pickup on another machine only the remote-tracking copy of the
// scratch branch exists, at the previous snapshot; HEAD holds the new
// agent's commits on top of it. The new snapshot must keep them.
TEST_F(ScratchTest, PickupCloneSnapshotsOnTopOfHead) {
  testing::WriteTestFile(wt_ + "/src/b.txt", "first agent\n");
  ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/x", "first"));
  ASSERT_TRUE(ScratchPush(Context::Background(), wt_, "velmora/scratch/x", "origin"));
  const std::string first = git_.Head(wt_);

  const std::string clone = git_.Clone(dir_.Path("elsewhere"));
  // The first snapshot is reachable in the clone only because it was pushed. The new local branch
  // starts there, as a worker picking up the handoff would.
  git_.Git(clone, {"switch", "--quiet", "-c", "velmora/t-1", first});
  // These two assertions guard the setup: without a local branch and with a remote-tracking one,
  // the snapshot could wrongly start from the remote copy.
  ASSERT_EQ(git_.Git(clone, {"for-each-ref", "--format=%(refname)", "refs/heads/velmora/scratch"}), "");
  ASSERT_NE(git_.Git(clone, {"rev-parse", "--verify", "origin/velmora/scratch/x"}), "");
  const std::string work = git_.Commit(clone, {{"src/c.txt", "second agent\n"}}, "second agent");
  testing::WriteTestFile(clone + "/src/d.txt", "uncommitted\n");

  auto st = ScratchCommit(Context::Background(), clone, "velmora/scratch/x", "second");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(std::string(TrimSpace(git_.Git(clone, {"rev-parse", "HEAD^"}))), work);
  EXPECT_EQ(git_.Git(clone, {"show", "HEAD:src/c.txt"}), "second agent\n");
  EXPECT_EQ(std::string(TrimSpace(git_.Git(clone, {"branch", "--show-current"}))), "velmora/scratch/x");
  // The new snapshot descends from the pushed one, so a plain push takes it.
  EXPECT_TRUE(ScratchPush(Context::Background(), clone, "velmora/scratch/x", "origin"));
}

TEST_F(ScratchTest, GitFailuresAreProcessErrors) {
  testing::WriteTestFile(wt_ + "/src/a.txt", "uncommitted\n");
  struct Case {
    const char* name;
    std::string branch;
    const char* last;  // the command whose error is returned
  };
  // Both names pass the check for blanks, tabs and line feeds, so the refusal comes from git
  // itself. The value after -C is read as a branch name, which makes "--detach" an invalid name
  // instead of an option.
  const Case kCases[] = {
      {"name git refuses", "velmora/scratch/a~b", "switch -C velmora/scratch/a~b"},
      {"name that looks like an option", "--detach", "switch -C --detach"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RecordingRunner runner;
    auto st = ScratchCommit(Context::Background(), wt_, c.branch, "m", runner);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "exit status 128");
    // The failed switch is the last command run, so nothing was staged or committed after it.
    EXPECT_EQ(runner.GitArgs().back(), c.last);
    EXPECT_EQ(Branch(), "velmora/t-1");
  }
  auto not_a_repo = ScratchCommit(Context::Background(), dir_.Path("nowhere"), "velmora/scratch/h", "m");
  ASSERT_FALSE(not_a_repo);
  EXPECT_EQ(not_a_repo.error().Text(), "exit status 128");
}

TEST_F(ScratchTest, PushRequiresBranchAndRemote) {
  struct Case {
    const char* name;
    std::string branch, remote;
  };
  // Each case empties one argument and keeps the other filled, so either one alone must be enough
  // for the refusal. The error text tells this check from a git failure, which would read as an
  // exit status.
  const Case kCases[] = {{"empty remote", "velmora/scratch/h", ""}, {"empty branch", "", "origin"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = ScratchPush(Context::Background(), wt_, c.branch, c.remote);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "scratch branch and remote required");
  }
}

TEST_F(ScratchTest, PushPublishesBranch) {
  testing::WriteTestFile(wt_ + "/src/b.txt", "wip\n");
  ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "snapshot"));
  auto st = ScratchPush(Context::Background(), wt_, "velmora/scratch/h", "origin");
  ASSERT_TRUE(st) << st.error().Text();
  // Resolved in the remote repository itself, so it proves that the commit arrived there and not
  // merely that a local tracking ref moved.
  EXPECT_EQ(std::string(TrimSpace(git_.Git(git_.remote(), {"rev-parse", "velmora/scratch/h"}))), git_.Head(wt_));
}

TEST_F(ScratchTest, PushIsNeverForced) {
  // The remote's scratch branch holds a commit the local branch lacks.
  testing::WriteTestFile(wt_ + "/src/b.txt", "local\n");
  ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "local"));
  const std::string other = git_.Clone(dir_.Path("other"));
  // This clone never saw the local snapshot, so the two branches of one name diverge and neither
  // contains the other.
  git_.Git(other, {"switch", "--quiet", "-c", "velmora/scratch/h"});
  git_.Commit(other, {{"elsewhere.txt", "x\n"}}, "elsewhere");
  git_.Git(other, {"push", "--quiet", "origin", "velmora/scratch/h"});
  const std::string remote_head = git_.Head(other);

  auto st = ScratchPush(Context::Background(), wt_, "velmora/scratch/h", "origin");
  ASSERT_FALSE(st);
  // A push rejected as not fast-forward exits with 1, unlike the 128 of git's fatal errors
  // elsewhere in these tests.
  EXPECT_EQ(st.error().Text(), "exit status 1");
  EXPECT_EQ(std::string(TrimSpace(git_.Git(git_.remote(), {"rev-parse", "velmora/scratch/h"}))), remote_head);
}

TEST_F(ScratchTest, RemoteIsNeverAnOption) {
  // The file appears only if the touch command inside the remote text is run, so its absence shows
  // that the text was not executed.
  const std::string marker = dir_.Path("ran");
  auto st = ScratchPush(Context::Background(), wt_, "velmora/t-1", "--upload-pack=touch " + marker);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Exists(marker));
  // The form that git push itself knows as an option; --upload-pack belongs to the fetching
  // commands.
  auto receive = ScratchPush(Context::Background(), wt_, "velmora/t-1", "--receive-pack=touch " + marker);
  ASSERT_FALSE(receive);
  EXPECT_FALSE(Exists(marker));
}

}  // namespace
}  // namespace velmora::continuity
