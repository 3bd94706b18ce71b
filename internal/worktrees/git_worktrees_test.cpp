#include "internal/worktrees/git_worktrees.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/continuity/task_file.h"
#include "internal/platform/files.h"
#include "internal/platform/text.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::worktrees {
namespace {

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

  std::string Trimmed(const std::string& dir, const std::vector<std::string>& args) {
    return std::string(TrimSpace(git_.Git(dir, args)));
  }
  void FailingCommitHook() {
    testing::WriteTestFile(git_.base() + "/.git/hooks/pre-commit", "#!/bin/sh\necho hook says no\nexit 1\n");
    ASSERT_EQ(::chmod((git_.base() + "/.git/hooks/pre-commit").c_str(), 0755), 0);
  }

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
  EXPECT_EQ(info->mode & 0777, 0644u);
  EXPECT_EQ(Trimmed(*path, {"branch", "--show-current"}), "velmora/t-1");
  EXPECT_EQ(Trimmed(*path, {"log", "-1", "--format=%s"}), "velmora: TASK.md");
  EXPECT_EQ(Trimmed(*path, {"rev-parse", "HEAD^"}), base_head);
  EXPECT_EQ(git_.Git(*path, {"status", "--porcelain"}), "");
  EXPECT_EQ(git_.Head(git_.base()), base_head);
  EXPECT_EQ(runner_.GitArgs(), (std::vector<std::string>{
                                   "worktree add -b velmora/t-1 -- " + *path + " HEAD",
                                   "add TASK.md",
                                   "commit -m velmora: TASK.md",
                               }));
}

TEST_F(WorktreesTest, SecondCreateRunsNoGit) {
  auto first = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(first) << first.error().Text();
  const size_t ran = runner_.commands().size();
  auto second = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(runner_.commands().size(), ran);
}

TEST_F(WorktreesTest, ExpectedHashIsVerified) {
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

TEST_F(WorktreesTest, BaseCommitWithTaskFileKeepsIt) {
  const std::string base_head = git_.Commit(git_.base(), {{"TASK.md", "# someone else's\n"}}, "task file");
  wt_.TaskFileSHA = continuity::TaskFileHash(task_);
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "TASK.md changed");

  const std::string made = dir_.Path("a/b/worktrees/t-1");
  EXPECT_EQ(testing::ReadTestFile(made + "/TASK.md"), "# someone else's\n");
  EXPECT_EQ(git_.Head(made), base_head);
  EXPECT_EQ(runner_.commands().size(), 1u);
}

TEST_F(WorktreesTest, RefusedBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::string root, repo, id;
    std::string want;
  };
  const std::string root = dir_.Path("fresh/worktrees");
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
    EXPECT_FALSE(Exists(dir_.Path("fresh")));
  }
  EXPECT_TRUE(runner_.commands().empty());
  EXPECT_TRUE(CheckTaskID("T-1.2_x"));
}

TEST_F(WorktreesTest, GitFailureCarriesItsOutput) {
  git_.Git(git_.base(), {"branch", "velmora/t-1"});
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(),
            "Preparing worktree (new branch 'velmora/t-1')\n"
            "fatal: a branch named 'velmora/t-1' already exists\n: exit status 255");

  GitWorktrees not_a_repo{dir_.Path("w2"), dir_.Path("a"), "", nullptr};
  auto other = not_a_repo.Create(Context::Background(), task_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Text().ends_with(": exit status 128")) << other.error().Text();
}

TEST_F(WorktreesTest, RootThatCannotBeMade) {
  testing::WriteTestFile(dir_.Path("file"), "x");
  wt_.Root = dir_.Path("file/worktrees");
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  auto direct = MkdirAll(wt_.Root, 0755);
  ASSERT_FALSE(direct);
  EXPECT_EQ(path.error().Text(), direct.error().Text());
}

TEST_F(WorktreesTest, FailedTaskFileCommitLeavesNothingBehind) {
  FailingCommitHook();
  auto path = wt_.Create(Context::Background(), task_);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "hook says no\n: exit status 1");
  EXPECT_FALSE(Exists(dir_.Path("a/b/worktrees/t-1")));
  EXPECT_EQ(git_.Git(git_.base(), {"branch", "--list", "velmora/t-1"}), "");

  // The next attempt starts afresh and yields a worktree with its task file.
  ASSERT_TRUE(RemoveFile(git_.base() + "/.git/hooks/pre-commit"));
  auto retry = wt_.Create(Context::Background(), task_);
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_EQ(Trimmed(*retry, {"log", "-1", "--format=%s"}), "velmora: TASK.md");
}

TEST_F(WorktreesTest, RelativeRootIsTheCurrentDirectorysNotTheRepos) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  wt_.Root = "rel";
  auto path = wt_.Create(Context::Background(), task_);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, "rel/t-1");
  EXPECT_EQ(testing::ReadTestFile(dir_.Path("rel/t-1/TASK.md")), continuity::RenderTaskFile(task_));
  EXPECT_FALSE(Exists(git_.base() + "/rel"));
}

TEST_F(WorktreesTest, WriteTaskFile) {
  // A fresh worktree without its task file.
  const std::string path = dir_.Path("plain-wt");
  git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-9", path, "HEAD"});

  ASSERT_TRUE(writeTaskFile(Context::Background(), path, task_, runner_));
  EXPECT_EQ(runner_.GitArgs(), (std::vector<std::string>{"add TASK.md", "commit -m velmora: TASK.md"}));
  EXPECT_EQ(Trimmed(path, {"show", "HEAD:TASK.md"}) + "\n", continuity::RenderTaskFile(task_));

  // Present already: nothing is written and git is not run.
  testing::WriteTestFile(path + "/TASK.md", "mine\n");
  testing::RecordingRunner quiet;
  ASSERT_TRUE(writeTaskFile(Context::Background(), path, task_, quiet));
  EXPECT_TRUE(quiet.commands().empty());
  EXPECT_EQ(testing::ReadTestFile(path + "/TASK.md"), "mine\n");
}

TEST_F(WorktreesTest, WriteTaskFileFailures) {
  // The directory does not exist: the write error, and no git.
  testing::RecordingRunner runner;
  const std::string missing = dir_.Path("missing");
  auto st = writeTaskFile(Context::Background(), missing, task_, runner);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(missing + "/TASK.md"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(runner.commands().empty());

  // Not a git worktree: "add" fails and "commit" is not run.
  const std::string plain = dir_.Path("plain");
  ASSERT_TRUE(MkdirAll(plain));
  auto add = writeTaskFile(Context::Background(), plain, task_, runner);
  ASSERT_FALSE(add);
  EXPECT_TRUE(add.error().Text().starts_with("fatal: not a git repository")) << add.error().Text();
  EXPECT_TRUE(add.error().Text().ends_with("\n: exit status 128")) << add.error().Text();
  EXPECT_EQ(runner.GitArgs(), std::vector<std::string>{"add TASK.md"});

  // The commit fails: its output and error.
  const std::string wt = dir_.Path("hooked");
  git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-8", wt, "HEAD"});
  FailingCommitHook();
  auto commit = writeTaskFile(Context::Background(), wt, task_, runner);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Text(), "hook says no\n: exit status 1");
}

TEST_F(WorktreesTest, CancelledContextStopsGit) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto path = wt_.Create(ctx, task_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(IsError(path.error(), ErrCanceled)) << path.error().Text();
}

}  // namespace
}  // namespace velmora::worktrees
