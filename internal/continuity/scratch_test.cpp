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
  ScratchTest() : git_(dir_.path()) {
    wt_ = dir_.Path("worktrees/t-1");
    git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-1", wt_, "HEAD"});
    task_commit_ = git_.Commit(wt_, {{"TASK.md", "# Task t-1\n"}, {"src/a.txt", "a\n"}}, "velmora: TASK.md");
  }

  std::string Branch() { return std::string(TrimSpace(git_.Git(wt_, {"branch", "--show-current"}))); }
  std::string Status() { return git_.Git(wt_, {"status", "--porcelain"}); }
  std::string Subject(const std::string& rev) { return std::string(TrimSpace(git_.Git(wt_, {"log", "-1", "--format=%s", rev}))); }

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
         t.git_.Git(t.wt_, {"rm", "--quiet", "--cached", "TASK.md"});
         t.git_.Git(t.wt_, {"commit", "--quiet", "-m", "drop"});
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    git_.Git(wt_, {"reset", "--quiet", "--hard", task_commit_});
    testing::WriteTestFile(wt_ + "/src/b.txt", "new work\n");
    c.edit(*this);
    const std::string head = git_.Head(wt_), status = Status();

    auto st = ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "snapshot");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "TASK.md is immutable");
    EXPECT_EQ(git_.Head(wt_), head);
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

  EXPECT_EQ(runner.GitArgs(), (std::vector<std::string>{
                                  "status --porcelain -- TASK.md",
                                  "switch -- velmora/scratch/h-1",
                                  "switch -c velmora/scratch/h-1",
                                  "add -A",
                                  "status --porcelain",
                                  "commit -m velmora: pre-release WIP snapshot (h-1)",
                              }));
  EXPECT_EQ(Branch(), "velmora/scratch/h-1");
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(Subject("HEAD"), "velmora: pre-release WIP snapshot (h-1)");
  EXPECT_EQ(std::string(TrimSpace(git_.Git(wt_, {"rev-parse", "HEAD^"}))), task_commit_);
  EXPECT_EQ(git_.Git(wt_, {"show", "HEAD:src/b.txt"}), "new\n");
}

TEST_F(ScratchTest, NothingToCommitStillSwitches) {
  testing::RecordingRunner runner;
  ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/h-1", "m", runner));
  EXPECT_EQ(Branch(), "velmora/scratch/h-1");
  EXPECT_EQ(git_.Head(wt_), task_commit_);
  EXPECT_EQ(runner.GitArgs().back(), "status --porcelain");
}

TEST_F(ScratchTest, SecondSnapshotReusesBranch) {
  testing::WriteTestFile(wt_ + "/src/b.txt", "one\n");
  ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "first"));
  const std::string first = git_.Head(wt_);
  git_.Git(wt_, {"switch", "--quiet", "velmora/t-1"});
  testing::WriteTestFile(wt_ + "/src/c.txt", "two\n");

  testing::RecordingRunner runner;
  auto st = ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "second", runner);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(runner.GitArgs()[1], "switch -- velmora/scratch/h");
  EXPECT_NE(runner.GitArgs()[2], "switch -c velmora/scratch/h");
  EXPECT_EQ(Subject("HEAD"), "second");
  EXPECT_EQ(std::string(TrimSpace(git_.Git(wt_, {"rev-parse", "HEAD^"}))), first);
}

TEST_F(ScratchTest, GitFailuresAreProcessErrors) {
  // An existing scratch branch whose version of src/a.txt differs from the
  // uncommitted one: the switch would overwrite the work, and creating the
  // branch again fails because it exists.
  git_.Git(wt_, {"branch", "velmora/scratch/h"});
  git_.Git(wt_, {"switch", "--quiet", "velmora/scratch/h"});
  git_.Commit(wt_, {{"src/a.txt", "scratch version\n"}}, "scratch");
  git_.Git(wt_, {"switch", "--quiet", "velmora/t-1"});
  testing::WriteTestFile(wt_ + "/src/a.txt", "uncommitted\n");

  struct Case {
    const char* name;
    std::string branch;
    const char* last;  // the command whose error is returned
  };
  const Case kCases[] = {
      {"switch would overwrite changes", "velmora/scratch/h", "switch -c velmora/scratch/h"},
      {"name git refuses", "velmora/scratch/a~b", "switch -c velmora/scratch/a~b"},
      {"name that looks like an option", "--detach", "switch -c --detach"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RecordingRunner runner;
    auto st = ScratchCommit(Context::Background(), wt_, c.branch, "m", runner);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "exit status 128");
    EXPECT_EQ(runner.GitArgs().back(), c.last);
    EXPECT_EQ(Branch(), "velmora/t-1");
  }
}

TEST_F(ScratchTest, PushRequiresBranchAndRemote) {
  struct Case {
    const char* name;
    std::string branch, remote;
  };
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
  EXPECT_EQ(std::string(TrimSpace(git_.Git(git_.remote(), {"rev-parse", "velmora/scratch/h"}))), git_.Head(wt_));
}

TEST_F(ScratchTest, PushIsNeverForced) {
  // The remote's scratch branch holds a commit the local branch lacks.
  testing::WriteTestFile(wt_ + "/src/b.txt", "local\n");
  ASSERT_TRUE(ScratchCommit(Context::Background(), wt_, "velmora/scratch/h", "local"));
  const std::string other = git_.Clone(dir_.Path("other"));
  git_.Git(other, {"switch", "--quiet", "-c", "velmora/scratch/h"});
  git_.Commit(other, {{"elsewhere.txt", "x\n"}}, "elsewhere");
  git_.Git(other, {"push", "--quiet", "origin", "velmora/scratch/h"});
  const std::string remote_head = git_.Head(other);

  auto st = ScratchPush(Context::Background(), wt_, "velmora/scratch/h", "origin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 1");
  EXPECT_EQ(std::string(TrimSpace(git_.Git(git_.remote(), {"rev-parse", "velmora/scratch/h"}))), remote_head);
}

TEST_F(ScratchTest, RemoteIsNeverAnOption) {
  const std::string marker = dir_.Path("ran");
  auto st = ScratchPush(Context::Background(), wt_, "velmora/t-1", "--upload-pack=touch " + marker);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Exists(marker));
  auto receive = ScratchPush(Context::Background(), wt_, "velmora/t-1", "--receive-pack=touch " + marker);
  ASSERT_FALSE(receive);
  EXPECT_FALSE(Exists(marker));
}

}  // namespace
}  // namespace velmora::continuity
