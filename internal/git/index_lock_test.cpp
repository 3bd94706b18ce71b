/*
 * Runs RemoveStaleIndexLock with the real git in a linked worktree, whose index lock lies under
 * the main repository's .git and not in the worktree. The fixture makes that worktree and works
 * out the lock's path independently of the code under test. The tests then shift the `before` time
 * to make a lock look old or new, and one lets a real commit hold it.
 */
#include "internal/git/index_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/platform/files.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::git {
namespace {

using std::chrono::seconds;

class IndexLock : public ::testing::Test {
 protected:
  void SetUp() override {
    git_.Git(git_.base(), {"worktree", "add", "-q", "-b", "velmora/T-1", wt_, "HEAD"});
    // Git names the entry under worktrees after the last part of the worktree's path, here T-1.
    lock_ = git_.base() + "/.git/worktrees/T-1/index.lock";
  }
  Result<std::string> Clear(Time before) {
    return RemoveStaleIndexLock(Context::Background(), DefaultRunner(), wt_, before);
  }

  // Has to be declared before git_ and wt_, whose initialisers take their paths from it; it is
  // also destroyed after them.
  testing::TempDir dir_;
  testing::GitRepo git_{dir_.Path("git")};
  std::string wt_ = dir_.Path("wt/T-1");
  std::string lock_;
};

TEST_F(IndexLock, RemovesOnlyALockOlderThanTheStep) {
  // With `before` a second ahead, a lock would count as old, so the empty result comes from there
  // being none.
  auto none = Clear(Time::NowUTC().Add(seconds(1)));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, "");

  testing::WriteTestFile(lock_, "");
  auto newer = Clear(Time::NowUTC().Add(-seconds(60)));
  ASSERT_TRUE(newer) << newer.error().Text();
  EXPECT_EQ(*newer, "") << "made after the step began: someone is at work";
  EXPECT_TRUE(Exists(lock_));
  // Shows that the kept lock really blocks git; the same command succeeds at the end, once the
  // lock is gone.
  EXPECT_FALSE(git_.TryGit(wt_, {"add", "-A"}));

  auto stale = Clear(Time::NowUTC().Add(seconds(1)));
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_EQ(*stale, lock_);
  EXPECT_FALSE(Exists(lock_));
  testing::WriteTestFile(wt_ + "/x.txt", "x\n");
  EXPECT_TRUE(git_.TryGit(wt_, {"add", "-A"}));
}

TEST_F(IndexLock, KeepsALockWhileAGitRunsInTheWorktree) {
  // A commit of all changes holds the lock while its pre-commit hook runs.
  git_.Git(wt_, {"config", "core.hooksPath", dir_.Path("hooks")});
  testing::WriteTestFile(dir_.Path("hooks/pre-commit"), "#!/bin/sh\nsleep 2\n");
  // Git skips a hook that is not executable, and the commit would then finish without the
  // two-second pause.
  ASSERT_EQ(::chmod(dir_.Path("hooks/pre-commit").c_str(), 0755), 0);
  testing::WriteTestFile(wt_ + "/README.md", "changed\n");
  std::thread committer([&] { git_.Git(wt_, {"commit", "-q", "-a", "-m", "x"}); });
  // Waits at most 300 times 10 ms, about three seconds, for the commit in the other thread to take
  // the lock.
  for (int i = 0; i < 300 && !Exists(lock_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Exists(lock_));
  // `before` lies a minute ahead, so by age alone the lock would go; only the running git keeps
  // it.
  auto held = Clear(Time::NowUTC().Add(seconds(60)));
  EXPECT_TRUE(held && held->empty());
  EXPECT_TRUE(Exists(lock_));
  committer.join();
  EXPECT_FALSE(Exists(lock_)) << "released by its own git";
  EXPECT_EQ(git_.Git(wt_, {"log", "-1", "--format=%s"}), "x\n");
}

TEST_F(IndexLock, FailsOutsideARepository) {
  // The directory was never created, so git -C fails and its error is passed on.
  EXPECT_FALSE(RemoveStaleIndexLock(Context::Background(), DefaultRunner(), dir_.Path("nowhere"), Time::NowUTC()));
}

}  // namespace
}  // namespace velmora::git
