/*
 * Drives GitWorktrees against real git repositories in temporary directories and checks what
 * Create leaves on disk, on the task branch and in its error text. A fixture owns the directory,
 * the repository, a recording runner and a task, and a test alters these before it calls Create.
 * Where the sequence of git commands matters, the recorder's list is compared word for word. Other
 * tests call writeTaskFile directly, on worktrees they add by hand, to start from a chosen state.
 * The two larger tables of leftovers and obstacles build a new fixture for each row, so that no
 * branch or directory of one row is seen by the next.
 */
#include "internal/worktrees/git_worktrees.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/continuity/task_file.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::worktrees {
namespace {

// Member order matters: git_ is built from dir_.path(), so dir_ has to be declared before it, and
// wt_ points at runner_, which is declared earlier and therefore outlives it.
class WorktreesTest : public ::testing::Test {
 public:
  WorktreesTest() : git_(dir_.path()) {
    task_.ID = "t-1";
    task_.Project = "p";
    task_.Title = "Fix it";
    wt_.Root = dir_.Path("a/b/worktrees");
    wt_.Repo = git_.base();
    wt_.runner = &runner_;
  }

  // Git ends its output with a newline; stripping it lets a test compare against a bare branch
  // name or hash.
  std::string Trimmed(const std::string& dir, const std::vector<std::string>& args) {
    return std::string(TrimSpace(git_.Git(dir, args)));
  }
  // Makes commits fail in the base repository and in its linked worktrees, which share the hooks
  // directory. Git skips a hook that is not executable, hence the chmod. The echoed line is what
  // the tests later look for in the error text.
  void FailingCommitHook() {
    testing::WriteTestFile(git_.base() + "/.git/hooks/pre-commit", "#!/bin/sh\necho hook says no\nexit 1\n");
    ASSERT_EQ(::chmod((git_.base() + "/.git/hooks/pre-commit").c_str(), 0755), 0);
  }
  // Table cases make fixtures of their own.
  void TestBody() override {}

  testing::TempDir dir_;
  testing::GitRepo git_;
  testing::RecordingRunner runner_;
  domain::Task task_;
  GitWorktrees wt_;
};

TEST_F(WorktreesTest, CreateMakesBranchAndCommitsTaskFile) {
  const std::string base_head = git_.Head(git_.base());
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir_.Path("a/b/worktrees/t-1"));

  EXPECT_EQ(testing::ReadTestFile(*path + "/TASK.md"), continuity::RenderTaskFile(task_));
  auto info = StatFile(*path + "/TASK.md");
  ASSERT_TRUE(info);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info->mode & 0777, 0644u);
  EXPECT_EQ(Trimmed(*path, {"branch", "--show-current"}), "velmora/t-1");
  EXPECT_EQ(Trimmed(*path, {"log", "-1", "--format=%s"}), "velmora: TASK.md");
  // The parent of the new HEAD is the old base head, so the branch is exactly one commit ahead,
  // and the base's own HEAD has not moved.
  EXPECT_EQ(Trimmed(*path, {"rev-parse", "HEAD^"}), base_head);
  // Empty porcelain output means nothing is untracked, staged or modified: the committed TASK.md
  // is the one on disk.
  EXPECT_EQ(git_.Git(*path, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_.Head(git_.base()), base_head);
  // Prune drops registrations whose directory is gone, then rev-parse asks whether the branch
  // exists. The first show finds no TASK.md in HEAD, so the file is added and committed; the
  // second show is Create's own look at the commit, as writeTaskFile alone runs just the first
  // three of these last four commands.
  EXPECT_EQ(runner_.GitArgs(), (std::vector<std::string>{
                                   "worktree prune",
                                   "rev-parse --verify --quiet refs/heads/velmora/t-1",
                                   "worktree add -b velmora/t-1 -- " + *path + " HEAD",
                                   "show HEAD:TASK.md",
                                   "add TASK.md",
                                   "commit -m velmora: TASK.md",
                                   "show HEAD:TASK.md",
                               }));
}

TEST_F(WorktreesTest, SecondCreateFindsTheWorktreeAndChangesNothing) {
  auto first = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string head = git_.Head(*first);
  testing::WriteTestFile(*first + "/work.txt", "the agent's\n");
  auto second = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(git_.Head(*second), head);
  EXPECT_EQ(git_.Git(*second, {"status", "--porcelain"}), "?? work.txt\n");
}

TEST_F(WorktreesTest, ExpectedHashIsVerified) {
  // The first Create passes because the rendered file has this hash. Afterwards only the file on
  // disk is edited and the commit still holds the right text, so the refusal shows that the
  // working copy is checked too.
  wt_.TaskFileSHA = continuity::TaskFileHash(task_);
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(path) << path.error().Text();

  // An existing worktree is verified but not touched.
  testing::WriteTestFile(*path + "/TASK.md", "edited\n");
  auto again = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "TASK.md changed");
  EXPECT_EQ(testing::ReadTestFile(*path + "/TASK.md"), "edited\n");
}

// HEAD already has a TASK.md, so the writing step is skipped and the check of its content refuses
// it. No TaskFileSHA is set here: the content is compared even without one.
TEST_F(WorktreesTest, BaseCommitWithTaskFileKeepsItAndIsRefused) {
  const std::string base_head = git_.Commit(git_.base(), {{"TASK.md", "# someone else's\n"}}, "task file");
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "TASK.md changed");

  // The refused worktree stays on disk with its HEAD at the base commit, unlike after a failed
  // commit, where Create removes what it made.
  const std::string made = dir_.Path("a/b/worktrees/t-1");
  EXPECT_EQ(testing::ReadTestFile(made + "/TASK.md"), "# someone else's\n");
  EXPECT_EQ(git_.Head(made), base_head) << "nothing committed over it";
}

// A base commit whose TASK.md is a link (here one that points nowhere):
// nothing is written through it, and the worktree is refused.
TEST_F(WorktreesTest, TaskFileThatIsALinkIsNeverWrittenThrough) {
  ASSERT_EQ(::symlink(dir_.Path("outside/TASK.md").c_str(), (git_.base() + "/TASK.md").c_str()), 0);
  git_.Git(git_.base(), {"add", "TASK.md"});
  git_.Git(git_.base(), {"commit", "-qm", "link"});
  // The first pass has to make the worktree, the second finds the one the first left. Both must
  // end in the same refusal.
  for (int pass = 0; pass < 2; ++pass) {
    auto path = wt_.Create(Context::Background(), task_);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), "worktree: " + dir_.Path("a/b/worktrees/t-1/TASK.md") + " is not a regular file");
  }
  EXPECT_FALSE(Exists(dir_.Path("outside")));

  // Written by the worker itself, a link planted where TASK.md goes is refused too.
  const std::string plain = dir_.Path("plain-wt");
  // HEAD~1 is the commit before the link was added, so this worktree is checked out without a
  // TASK.md and the link can be planted by hand.
  git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-7", plain, "HEAD~1"});
  ASSERT_EQ(::symlink(dir_.Path("outside2").c_str(), (plain + "/TASK.md").c_str()), 0);
  auto st = writeTaskFile(Context::Background(), plain, task_);
  ASSERT_FALSE(st);
  // This is the system's text for ELOOP. The planted link forms no loop, it just points at a
  // missing path; the error comes from an open that declines to follow a link, and so outside2 is
  // not created.
  EXPECT_EQ(st.error().Text(), "open " + plain + "/TASK.md: Too many levels of symbolic links");
  EXPECT_FALSE(Exists(dir_.Path("outside2")));
}

// The root, the repository and the ID are checked before a directory is made or a process is
// started, so a refusal leaves no trace.
TEST_F(WorktreesTest, RefusedBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::string root, repo, id;
    std::string want;
  };
  const std::string root = dir_.Path("fresh/worktrees");
  // An ID becomes a directory name under the root, so "." and ".." would name the root itself and
  // its parent, and "a/b" a nested path. The NUL row passes its length, 3, because a string built
  // from the bare literal would stop at the NUL and be the valid ID "a".
  const Case kCases[] = {
      {"no root", "", git_.base(), "t-1", "worktree: root and repo required"},
      {"no repo", root, "", "t-1", "worktree: root and repo required"},
      {"empty ID", root, git_.base(), "", "worktree: invalid task ID \"\""},
      {"dot", root, git_.base(), ".", "worktree: invalid task ID \".\""},
      {"dot dot", root, git_.base(), "..", "worktree: invalid task ID \"..\""},
      {"separator", root, git_.base(), "a/b", "worktree: invalid task ID \"a/b\""},
      {"NUL byte", root, git_.base(), std::string("a\0b", 3), "worktree: invalid task ID \"a\\x00b\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GitWorktrees wt{c.root, c.repo, "", &runner_};
    domain::Task task = task_;
    task.ID = c.id;
    auto path = wt.Create(Context::Background(), task);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), c.want);
    // Looks for the parent of the root, so a path made only halfway would be noticed as well.
    EXPECT_FALSE(Exists(dir_.Path("fresh")));
  }
  // The rows share one recorder; that it is empty after the loop proves that none of them ran a
  // command.
  EXPECT_TRUE(runner_.commands().empty());
  // The counterpart to the table: letters of both cases, digits, a dot inside the name, a hyphen
  // and an underscore are accepted.
  EXPECT_TRUE(CheckTaskID("T-1.2_x"));
}

// "t..1" passes Create's own ID check and is stopped by git, which forbids ".." in branch names.
// The error is git's output followed by ": " and the exit status; the line break before the colon
// is the one that ends git's output.
TEST_F(WorktreesTest, GitFailureCarriesItsOutput) {
  task_.ID = "t..1";  // a name git refuses for a branch
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(),
            "Preparing worktree (new branch 'velmora/t..1')\nfatal: 'velmora/t..1' is not a valid branch name\n: exit status 255");

  // A null runner is accepted and git still runs, as its exit status 128 comes back. Only the end
  // of the text is compared, so the wording of git's message does not matter here.
  GitWorktrees not_a_repo{dir_.Path("w2"), dir_.Path("a"), "", nullptr};
  auto other = not_a_repo.Create(Context::Background(), task_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Text().ends_with(": exit status 128")) << other.error().Text();
}

TEST_F(WorktreesTest, RootThatCannotBeMade) {
  // A regular file sits where a parent directory of the root is needed, so making the root fails.
  testing::WriteTestFile(dir_.Path("file"), "x");
  wt_.Root = dir_.Path("file/worktrees");
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  // The same call made directly supplies the expected text. The test thus spells out no system
  // message and shows that Create passes the error on unchanged.
  auto direct = MkdirAll(wt_.Root, 0755);
  ASSERT_FALSE(direct);
  EXPECT_EQ(path.error().Text(), direct.error().Text());
}

// The hook fails the commit when the directory and the branch already exist, so both have to be
// undone. Otherwise the next start would meet a half-made worktree.
TEST_F(WorktreesTest, FailedTaskFileCommitLeavesNothingBehind) {
  FailingCommitHook();
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "hook says no\n: exit status 1");
  EXPECT_FALSE(Exists(dir_.Path("a/b/worktrees/t-1")));
  // With --list, git prints nothing and still succeeds when no branch matches, so an empty string
  // means the branch is gone.
  EXPECT_EQ(git_.Git(git_.base(), {"branch", "--list", "velmora/t-1"}), "");

  // The next attempt starts afresh and yields a worktree with its task file.
  ASSERT_TRUE(RemoveFile(git_.base() + "/.git/hooks/pre-commit"));
  auto retry = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_EQ(Trimmed(*retry, {"log", "-1", "--format=%s"}), "velmora: TASK.md");
}

// A relative root has to be resolved against the process's directory. Handed to git as it is, with
// git working in the repository, it would end up inside the repository.
TEST_F(WorktreesTest, RelativeRootIsTheCurrentDirectorysNotTheRepos) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  wt_.Root = "rel";
  auto path = wt_.Create(Context::Background(), task_);
  // Restored before the first ASSERT, since a failing ASSERT returns at once and would leave later
  // tests in a directory that is about to be deleted.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(path) << path.error().Text();
  // The returned path keeps the relative form of the root.
  EXPECT_EQ(*path, "rel/t-1");
  EXPECT_EQ(testing::ReadTestFile(dir_.Path("rel/t-1/TASK.md")), continuity::RenderTaskFile(task_));
  EXPECT_FALSE(Exists(git_.base() + "/rel"));
}

TEST_F(WorktreesTest, WriteTaskFile) {
  // A fresh worktree without its task file.
  const std::string path = dir_.Path("plain-wt");
  // Commands sent through git_ do not pass through runner_, so the record holds just what
  // writeTaskFile ran.
  git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-9", path, "HEAD"});

  ASSERT_TRUE(writeTaskFile(Context::Background(), path, task_, runner_));
  EXPECT_EQ(runner_.GitArgs(), (std::vector<std::string>{"show HEAD:TASK.md", "add TASK.md", "commit -m velmora: TASK.md"}));
  // Trimmed takes off the final newline, so it is put back before the comparison.
  EXPECT_EQ(Trimmed(path, {"show", "HEAD:TASK.md"}) + "\n", continuity::RenderTaskFile(task_));

  // Committed already: nothing is written.
  testing::WriteTestFile(path + "/TASK.md", "mine\n");
  // A new recorder, as runner_ already holds the three commands of the first call.
  testing::RecordingRunner quiet;
  // Finding TASK.md in HEAD ends the call. The working copy is not looked at, which is why "mine"
  // survives.
  ASSERT_TRUE(writeTaskFile(Context::Background(), path, task_, quiet));
  EXPECT_EQ(quiet.GitArgs(), std::vector<std::string>{"show HEAD:TASK.md"});
  EXPECT_EQ(testing::ReadTestFile(path + "/TASK.md"), "mine\n");

  // Written but never committed (a start that died): written again and committed.
  const std::string other = dir_.Path("other-wt");
  git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-10", other, "HEAD"});
  // "half" is staged but absent from HEAD. The decision rests on HEAD alone, so the file is
  // overwritten, added again and committed.
  testing::WriteTestFile(other + "/TASK.md", "half");
  git_.Git(other, {"add", "TASK.md"});
  ASSERT_TRUE(writeTaskFile(Context::Background(), other, task_));
  EXPECT_EQ(git_.Git(other, {"show", "HEAD:TASK.md"}), continuity::RenderTaskFile(task_));
}

TEST_F(WorktreesTest, WriteTaskFileFailures) {
  // The directory does not exist: the write error, and no git.
  testing::RecordingRunner runner;
  // The show fails in a missing directory too, and that counts as "not committed yet". The write
  // that follows then fails, before any add.
  const std::string missing = dir_.Path("missing");
  auto st = writeTaskFile(Context::Background(), missing, task_, runner);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(missing + "/TASK.md"), std::string::npos) << st.error().Text();
  EXPECT_EQ(runner.GitArgs(), std::vector<std::string>{"show HEAD:TASK.md"});

  // Not a git worktree: "add" fails and "commit" is not run.
  const std::string plain = dir_.Path("plain");
  ASSERT_TRUE(MkdirAll(plain));
  testing::RecordingRunner plain_runner;
  auto add = writeTaskFile(Context::Background(), plain, task_, plain_runner);
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().Text().starts_with("fatal: not a git repository")) << add.error().Text();
  EXPECT_TRUE(add.error().Text().ends_with("\n: exit status 128")) << add.error().Text();
  EXPECT_EQ(plain_runner.GitArgs(), (std::vector<std::string>{"show HEAD:TASK.md", "add TASK.md"}));

  // The commit fails: its output and error.
  const std::string wt = dir_.Path("hooked");
  git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-8", wt, "HEAD"});
  // Installed in the base repository, yet it fails the commit in the "hooked" worktree, which uses
  // the same hooks.
  FailingCommitHook();
  auto commit = writeTaskFile(Context::Background(), wt, task_, runner);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Text(), "hook says no\n: exit status 1");
}

// What a start killed at some point leaves behind, and what the next Create
// makes of it: always a worktree on the task branch whose TASK.md is
// committed with the expected hash.
TEST_F(WorktreesTest, WhatAKilledStartLeftIsFinishedOrRebuilt) {
  struct Case {
    const char* name;
    std::function<void(WorktreesTest&, const std::string& path)> leave;
    bool same_commit;  // the branch's TASK.md commit is reused
  };
  // The second row runs a whole Create and then deletes just the directory. Git keeps the branch
  // with its commit and a stale registration, so this is the one row whose commit can be reused.
  // In the last row git knows nothing of the path at all.
  const Case kCases[] = {
      {"branch only",
       [](WorktreesTest& t, const std::string&) { t.git_.Git(t.git_.base(), {"branch", "velmora/t-1"}); }, false},
      {"branch with its TASK.md commit, no worktree",
       [](WorktreesTest& t, const std::string& path) {
         ASSERT_TRUE(t.wt_.Create(Context::Background(), t.task_));
         ASSERT_TRUE(RemoveAll(path));
       },
       true},
      {"worktree without TASK.md",
       [](WorktreesTest& t, const std::string& path) {
         t.git_.Git(t.git_.base(), {"worktree", "add", "-q", "-b", "velmora/t-1", path, "HEAD"});
       },
       false},
      {"TASK.md staged, never committed",
       [](WorktreesTest& t, const std::string& path) {
         t.git_.Git(t.git_.base(), {"worktree", "add", "-q", "-b", "velmora/t-1", path, "HEAD"});
         testing::WriteTestFile(path + "/TASK.md", "# Task t-1\n\n- Proj");  // cut short
         t.git_.Git(path, {"add", "TASK.md"});
       },
       false},
      {"registered directory that git had not filled yet",
       [](WorktreesTest& t, const std::string& path) {
         t.git_.Git(t.git_.base(), {"worktree", "add", "-q", "-b", "velmora/t-1", path, "HEAD"});
         // Deleting and remaking the directory loses the .git link file inside it while the base
         // repository still lists the worktree. The stray README.md keeps the directory from being
         // empty.
         ASSERT_TRUE(RemoveAll(path));
         ASSERT_TRUE(MkdirAll(path));
         testing::WriteTestFile(path + "/README.md", "half");
       },
       false},
      {"empty directory", [](WorktreesTest&, const std::string& path) { ASSERT_TRUE(MkdirAll(path)); }, false},
  };
  const std::string want = continuity::RenderTaskFile(task_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fixture can be a plain local variable because it overrides TestBody, which is pure virtual
    // in the base class.
    WorktreesTest t;
    const std::string path = t.dir_.Path("a/b/worktrees/t-1");
    ASSERT_TRUE(MkdirAll(t.wt_.Root));
    c.leave(t, path);
    // Some rows have no branch yet; rev-parse then fails and the value is empty. It is used only
    // by the row that expects its commit to be kept.
    const std::string before = t.git_.TryGit(t.git_.base(), {"rev-parse", "velmora/t-1"}).value_or("");
    auto made = t.wt_.Create(Context::Background(), t.task_);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(t.Trimmed(path, {"branch", "--show-current"}), "velmora/t-1");
    EXPECT_EQ(t.git_.Git(path, {"show", "HEAD:TASK.md"}), want);
    EXPECT_EQ(t.Trimmed(path, {"log", "-1", "--format=%s"}), "velmora: TASK.md");
    EXPECT_EQ(t.git_.Git(path, {"status", "--porcelain"}), "");
    // An equal hash shows that the commit was taken over. The subject line alone could not tell it
    // from a new commit with the same message.
    if (c.same_commit) {
      EXPECT_EQ(t.git_.Git(t.git_.base(), {"rev-parse", "velmora/t-1"}), before);
    }
  }
}

// A path that is not the task's worktree is refused and left as it was.
TEST_F(WorktreesTest, AnythingElseAtThePathIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(WorktreesTest&, const std::string& path)> put;
    std::string want;  // "%p" stands for the path, "%r" for the repository
  };
  // The state file's name passes the ID check, so the task's path can be an existing file in the
  // root. The link row leads to a real worktree on the right branch and is still refused. The last
  // row puts nothing at the path: there the branch itself is the obstacle.
  const Case kCases[] = {
      {"the state file", ".velmora-worker-state.json",
       [](WorktreesTest&, const std::string& path) { testing::WriteTestFile(path, "{\"cursor\":7}"); },
       "worktree: \"%p\" is not a worktree of \"%r\""},
      {"a directory with files", "t-1",
       [](WorktreesTest&, const std::string& path) { testing::WriteTestFile(path + "/notes.txt", "keep"); },
       "worktree: \"%p\" is not a worktree of \"%r\""},
      {"a link to a worktree", "t-1",
       [](WorktreesTest& t, const std::string& path) {
         t.git_.Git(t.git_.base(), {"worktree", "add", "-q", "-b", "velmora/t-1", t.dir_.Path("real"), "HEAD"});
         ASSERT_EQ(::symlink(t.dir_.Path("real").c_str(), path.c_str()), 0);
       },
       "worktree: \"%p\" is not a worktree of \"%r\""},
      {"another repository", "t-1",
       [](WorktreesTest& t, const std::string& path) { t.git_.Clone(path); },
       "worktree: \"%p\" is not a worktree of \"%r\""},
      {"a worktree on another branch", "t-1",
       [](WorktreesTest& t, const std::string& path) {
         t.git_.Git(t.git_.base(), {"worktree", "add", "-q", "-b", "elsewhere", path, "HEAD"});
       },
       "worktree: \"%p\" is on branch \"elsewhere\", not \"velmora/t-1\""},
      {"a branch with work of its own but no TASK.md", "t-1",
       [](WorktreesTest& t, const std::string&) {
         const std::string other = t.dir_.Path("other");
         t.git_.Git(t.git_.base(), {"worktree", "add", "-q", "-b", "velmora/t-1", other, "HEAD"});
         t.git_.Commit(other, {{"mine.txt", "x\n"}}, "someone's work");
         // Removing the worktree leaves the branch and its commit behind without a checkout, so
         // the refusal can only come from what the branch contains.
         t.git_.Git(t.git_.base(), {"worktree", "remove", other});
       },
       "worktree: branch \"velmora/t-1\" exists without the task's TASK.md"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorktreesTest t;
    ASSERT_TRUE(MkdirAll(t.wt_.Root));
    t.task_.ID = c.id;
    const std::string path = t.dir_.Path("a/b/worktrees/" + c.id);
    c.put(t, path);
    // Taken after the row's setup and before Create. The verbose branch list includes each tip
    // commit, so a branch that moved would show up as well as one that was added or deleted.
    const std::string listing = t.git_.Git(t.git_.base(), {"worktree", "list"});
    const std::string branches = t.git_.Git(t.git_.base(), {"branch", "-a", "-v"});
    // Picks what to compare later: notes.txt in a directory, else the path itself when it is a
    // regular file. Lstat does not follow links, so the link row gives an empty string and its
    // comparison is skipped.
    const std::string content = Exists(path + "/notes.txt") ? testing::ReadTestFile(path + "/notes.txt")
                                : LstatFile(path) && LstatFile(path)->is_regular ? testing::ReadTestFile(path)
                                                                                  : "";
    // Asked twice, because a first refusal that changed something could let the second call
    // through.
    for (int pass = 0; pass < 2; ++pass) {
      auto made = t.wt_.Create(Context::Background(), t.task_);
      ASSERT_FALSE(made);
      std::string want = c.want;
      if (auto p = want.find("%p"); p != std::string::npos) want.replace(p, 2, path);
      if (auto r = want.find("%r"); r != std::string::npos) want.replace(r, 2, t.git_.base());
      EXPECT_EQ(made.error().Text(), want);
    }
    EXPECT_EQ(t.git_.Git(t.git_.base(), {"worktree", "list"}), listing);
    EXPECT_EQ(t.git_.Git(t.git_.base(), {"branch", "-a", "-v"}), branches);
    if (!content.empty()) {
      EXPECT_EQ(Exists(path + "/notes.txt") ? testing::ReadTestFile(path + "/notes.txt") : testing::ReadTestFile(path),
                content);
    }
  }
}

// Undoing a failed TASK.md commit removes the worktree and the branch each on
// its own: one failing must not leave the other behind.
TEST_F(WorktreesTest, CleanupOfAFailedCommitDoesEachStepWhateverTheOtherDid) {
  // Refuses "worktree remove" once, runs everything else.
  class NoRemove final : public Runner {
   public:
    Result<ProcessResult> Run(const Context& ctx, const Command& cmd, ProcessResult* partial) const override {
      // The subcommand's words stand at indexes 3 and 4 of argv, and the size test keeps index 4
      // in range.
      if (cmd.argv.size() > 4 && cmd.argv[3] == "worktree" && cmd.argv[4] == "remove" && !refused_) {
        refused_ = true;
        // Returns without starting git, so the directory is still there when the branch has to be
        // deleted.
        return Fail("exit status 1");
      }
      return DefaultRunner().Run(ctx, cmd, partial);
    }
    // Mutable because Run is const. Once it is set, later removals go to the real runner, which
    // the retry may need.
    mutable bool refused_ = false;
  } no_remove;
  wt_.runner = &no_remove;
  FailingCommitHook();
  ASSERT_FALSE(wt_.Create(Context::Background(), task_));
  EXPECT_EQ(git_.Git(git_.base(), {"branch", "--list", "velmora/t-1"}), "") << "the branch went all the same";

  ASSERT_TRUE(RemoveFile(git_.base() + "/.git/hooks/pre-commit"));
  // Has to succeed whatever the refused removal left at the path.
  auto retry = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_EQ(git_.Git(*retry, {"show", "HEAD:TASK.md"}), continuity::RenderTaskFile(task_));
}

TEST_F(WorktreesTest, CancelledContextStopsGit) {
  // Cancelled before Create is called, so the outcome does not depend on timing. The error must
  // still be recognisable as ErrCanceled, not merely read like it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto path = wt_.Create(ctx, task_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(IsError(path.error(), ErrCanceled)) << path.error().Text();
}

}  // namespace
}  // namespace velmora::worktrees
