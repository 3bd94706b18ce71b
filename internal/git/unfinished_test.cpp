/*
 * Drives UnfinishedOperation with the real git. The table test makes a fresh repository for each
 * case, lets two branches change a.txt differently, runs one operation in a linked worktree and
 * compares the state told there. It then asks the main checkout, which has to stay clean. The
 * second test covers the fallback to unmerged paths, its limit of five names, and the failure
 * outside a repository.
 */
#include "internal/git/unfinished.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/support/git_repo.h"
#include "internal/platform/files.h"
#include "testing/support/temp_dir.h"

namespace velmora::git {
namespace {

// Each state made the way an agent would make it, in a linked worktree as
// tasks have: its branch changed a.txt one way, "other" another way.
TEST(UnfinishedOperation, NamesWhatGitLeftOpenInALinkedWorktree) {
  struct Case {
    const char* name;
    std::function<void(const testing::GitRepo&, const std::string& wt)> arrange;
    std::string want;
  };
  // Where a command is meant to stop on a conflict, the result of TryGit is dropped: what counts
  // is the state it leaves, which is compared below.
  const Case kCases[] = {
      {"clean", [](const testing::GitRepo&, const std::string&) {}, ""},
      {"uncommitted work is not unfinished",
       [](const testing::GitRepo&, const std::string& wt) { testing::WriteTestFile(wt + "/a.txt", "edited\n"); }, ""},
      {"merge with conflicts",
       [](const testing::GitRepo& g, const std::string& wt) { (void)g.TryGit(wt, {"merge", "-q", "other"}); },
       "a merge is in progress"},
      {"merge stopped before its commit",
       [](const testing::GitRepo& g, const std::string& wt) {
         // "-X ours" settles the conflict for the worktree's side, so no path is left unmerged and
         // only MERGE_HEAD shows that the merge is still open.
         g.Git(wt, {"merge", "-q", "--no-ff", "--no-commit", "-X", "ours", "other"});
       },
       "a merge is in progress"},
      {"rebase", [](const testing::GitRepo& g, const std::string& wt) { (void)g.TryGit(wt, {"rebase", "-q", "other"}); },
       "a rebase is in progress"},
      {"cherry-pick",
       [](const testing::GitRepo& g, const std::string& wt) { (void)g.TryGit(wt, {"cherry-pick", "other"}); },
       "a cherry-pick is in progress"},
      {"revert",
       [](const testing::GitRepo& g, const std::string& wt) {
         // A second change on top makes undoing the commit below it conflict, so the revert stops
         // halfway. Reverting the newest commit would go through.
         g.Commit(wt, {{"a.txt", "ours again\n"}}, "ours again");
         (void)g.TryGit(wt, {"revert", "--no-edit", "HEAD~1"});
       },
       "a revert is in progress"},
      {"bisect", [](const testing::GitRepo& g, const std::string& wt) { g.Git(wt, {"bisect", "start"}); },
       "a bisect is in progress"},
      {"conflicted stash",
       [](const testing::GitRepo& g, const std::string& wt) {
         // The stashed edit and the later commit change a.txt from the same starting point, so the
         // pop conflicts. It leaves no marker file, which makes the index listing the only source
         // of the answer.
         testing::WriteTestFile(wt + "/a.txt", "stashed\n");
         g.Git(wt, {"stash", "-q"});
         g.Commit(wt, {{"a.txt", "committed\n"}}, "meanwhile");
         (void)g.TryGit(wt, {"stash", "pop", "-q"});
       },
       "unmerged paths: a.txt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::GitRepo git(dir.Path("git"));
    // Branched off before either side commits, so that the two histories diverge from a common
    // commit.
    git.Git(git.base(), {"branch", "other"});
    const std::string wt = dir.Path("wt");
    git.Git(git.base(), {"worktree", "add", "-q", "-b", "velmora/T-1", wt, "HEAD"});
    git.Commit(wt, {{"a.txt", "ours\n"}}, "ours");
    // The main checkout moves to "other" so that the next commit lands there and not on the branch
    // it stood on.
    git.Git(git.base(), {"switch", "-q", "other"});
    git.Commit(git.base(), {{"a.txt", "theirs\n"}}, "theirs");
    c.arrange(git, wt);
    auto got = UnfinishedOperation(Context::Background(), DefaultRunner(), wt);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // A linked worktree has its own marker files and its own index, so nothing may show here. Code
    // that looked in the shared .git instead would fail one of the two checks.
    auto base = UnfinishedOperation(Context::Background(), DefaultRunner(), git.base());
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, "") << "the state is the worktree's own";
  }
}

TEST(UnfinishedOperation, NamesAFewUnmergedPathsAndFailsOutsideARepository) {
  testing::TempDir dir;
  testing::GitRepo git(dir.Path("git"));
  std::vector<std::pair<std::string, std::string>> ours, theirs;
  // Makes seven files, a.txt to g.txt, two more than get named, so the wanted text has to end in
  // "...".
  for (char c = 'a'; c <= 'g'; ++c) {
    ours.emplace_back(std::string(1, c) + ".txt", "ours\n");
    theirs.emplace_back(std::string(1, c) + ".txt", "theirs\n");
  }
  git.Git(git.base(), {"branch", "other"});
  git.Commit(git.base(), ours, "ours");
  git.Git(git.base(), {"switch", "-q", "other"});
  git.Commit(git.base(), theirs, "theirs");
  // Back on main, which holds "ours" in all seven files, so that merging "other" conflicts in
  // each.
  git.Git(git.base(), {"switch", "-q", "main"});
  (void)git.TryGit(git.base(), {"merge", "-q", "other"});
  // Proves that the merge really stopped open before its marker is taken away.
  ASSERT_TRUE(git.TryGit(git.base(), {"rev-parse", "--verify", "-q", "MERGE_HEAD"}));
  // Without this removal the answer would be "a merge is in progress". With the marker gone, the
  // unmerged entries still in the index have to be found by the second step.
  ASSERT_TRUE(RemoveFile(git.base() + "/.git/MERGE_HEAD"));  // as an agent cleaning up by hand would
  auto got = UnfinishedOperation(Context::Background(), DefaultRunner(), git.base());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "unmerged paths: a.txt, b.txt, c.txt, d.txt, e.txt, ...");

  // The first git process already fails here, so its error is returned before a marker is looked
  // for.
  EXPECT_FALSE(UnfinishedOperation(Context::Background(), DefaultRunner(), dir.Path("nowhere")));
}

}  // namespace
}  // namespace velmora::git
