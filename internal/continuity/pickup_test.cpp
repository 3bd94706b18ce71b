/*
 * Runs ValidatePickup against a real git worktree in a temporary directory. The fixture commits
 * TASK.md, leaves one file uncommitted and describes both in a handoff, so the untouched state is
 * valid. Each table row then spoils the document, the files, the root or the expected hash, and
 * the loop compares the first error reported. All rows share one fixture object, so the loop must
 * restore the files and the edited fields before each of them.
 */
#include "internal/continuity/pickup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "internal/continuity/task_file.h"
#include "internal/domain/hash.h"
#include "internal/platform/files.h"
#include "testing/support/fifo.h"
#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::continuity {
namespace {

// A task worktree added from the base checkout, its first commit holding
// TASK.md, and a handoff anchored at that commit with one dirty file.
class PickupTest : public ::testing::Test {
 public:
  // git_ is built from the path of dir_, which works because dir_ is declared first and members
  // are initialised in that order.
  PickupTest() : git_(dir_.path()) {
    worktree_ = dir_.Path("worktrees/t-1");
    task_.ID = "t-1";
    task_.Project = "p";
    git_.Git(git_.base(), {"worktree", "add", "--quiet", "-b", "velmora/t-1", worktree_, "HEAD"});
    // This commit exists only on the worktree's branch, so the base checkout's HEAD stays a
    // different, real commit that rows can use as a wrong anchor.
    anchor_ = git_.Commit(worktree_, {{"TASK.md", RenderTaskFile(task_)}}, "velmora: TASK.md");
    // Written after the commit, so the file stays untracked and git cannot restore it later.
    testing::WriteTestFile(worktree_ + "/src/wip.txt", "half done\n");

    handoff_.Meta = {"h-1", "", "threshold", 0};
    // The hash is taken from the same text that was written above. The two must be changed
    // together.
    handoff_.Anchor = {anchor_, "velmora/t-1", {{"src/wip.txt", domain::Hash("half done\n")}}};
    handoff_.Action = "Finish the parser";
  }

  // Puts a link to a file outside the worktree with content in place of rel.
  void LinkOutside(const std::string& rel, const std::string& content) {
    const std::string outside = dir_.Path("outside/" + rel);
    testing::WriteTestFile(outside, content);
    // symlink fails if the name is already taken, so the file has to go first. A failed ASSERT
    // here leaves only this helper, and the calling row carries on.
    ASSERT_TRUE(RemoveFile(worktree_ + "/" + rel));
    ASSERT_EQ(::symlink(outside.c_str(), (worktree_ + "/" + rel).c_str()), 0);
  }

  testing::TempDir dir_;
  testing::GitRepo git_;
  std::string worktree_;
  std::string anchor_;
  domain::Task task_;
  Handoff handoff_;
  // Held by the fixture and not by the edit function, because the FIFO must still be there when
  // ValidatePickup runs.
  std::unique_ptr<testing::WriterlessFifo> fifo_;
};

// Rows with two faults fix the order of the checks: the document, then HEAD, then the dirty files,
// then TASK.md.
TEST_F(PickupTest, Table) {
  struct Case {
    const char* name;
    // root and hash are the loop's own copies, so a row can redirect or clear them without
    // touching the fixture.
    std::function<void(PickupTest&, std::string& root, std::string& hash)> edit;
    std::string want;      // "" : valid
    bool exact = true;     // else want is a part of the error (file system errors)
  };
  const Case kCases[] = {
      {"matching worktree", [](PickupTest&, std::string&, std::string&) {}, ""},
      {"no dirty files", [](PickupTest& t, std::string&, std::string&) { t.handoff_.Anchor.Dirty.clear(); }, ""},
      {"invalid document first",
       [](PickupTest& t, std::string& root, std::string&) {
         t.handoff_.Meta.Reason = "bored";
         // With a root that does not exist, git would fail as well. Getting the meta error shows
         // that the document is checked before git's answer counts.
         root = t.dir_.Path("nowhere");
       },
       "invalid handoff meta"},
      {"HEAD elsewhere",
       [](PickupTest& t, std::string&, std::string&) { t.handoff_.Anchor.GitSHA = t.git_.Head(t.git_.base()); },
       "handoff anchor HEAD mismatch"},
      {"HEAD checked before dirty files",
       [](PickupTest& t, std::string&, std::string&) {
         t.handoff_.Anchor.GitSHA = t.git_.Head(t.git_.base());
         testing::WriteTestFile(t.worktree_ + "/src/wip.txt", "changed\n");
       },
       "handoff anchor HEAD mismatch"},
      {"root is no git worktree",
       [](PickupTest& t, std::string& root, std::string&) {
         // A plain directory makes git fail, and that failure is reported as a mismatch, not as
         // git's own error.
         root = t.dir_.Path("plain");
         ASSERT_TRUE(MkdirAll(root));
       },
       "handoff anchor HEAD mismatch"},
      {"dirty file changed",
       [](PickupTest& t, std::string&, std::string&) { testing::WriteTestFile(t.worktree_ + "/src/wip.txt", "x"); },
       "handoff dirty file changed: src/wip.txt"},
      {"dirty hash in upper case",
       [](PickupTest& t, std::string&, std::string&) {
         auto& h = t.handoff_.Anchor.Dirty[0].SHA256;
         // Hashes are compared as exact text, so the same value in capitals counts as a change.
         // The parameter is unsigned because toupper is undefined for negative values.
         std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::toupper(c); });
       },
       "handoff dirty file changed: src/wip.txt"},
      {"dirty file missing is the read error",
       [](PickupTest& t, std::string&, std::string&) { ASSERT_TRUE(RemoveFile(t.worktree_ + "/src/wip.txt")); },
       "src/wip.txt: No such file or directory", false},
      {"dirty link is its target text, not what it points to",
       [](PickupTest& t, std::string&, std::string&) {
         (void)RemoveFile(t.worktree_ + "/src/link");
         // The target never ends, so a reader that followed the link could not reach the end of
         // the file. The expected hash is that of the nine characters "/dev/zero".
         ASSERT_EQ(::symlink("/dev/zero", (t.worktree_ + "/src/link").c_str()), 0);
         t.handoff_.Anchor.Dirty = {{"src/link", domain::Hash("/dev/zero")}};
       },
       ""},
      // The worktree may hold, in a file's place, a link to the recorded
      // content elsewhere (hashed as the link it is), or a FIFO: neither is
      // the file the document names.
      {"dirty file a link to its content outside",
       [](PickupTest& t, std::string&, std::string&) { t.LinkOutside("src/wip.txt", "half done\n"); },
       "handoff dirty file changed: src/wip.txt", false},
      {"dirty file a FIFO",
       [](PickupTest& t, std::string&, std::string&) {
         ASSERT_TRUE(RemoveFile(t.worktree_ + "/src/wip.txt"));
         // Nothing writes to this FIFO, so an ordinary blocking open for reading would wait. The
         // check after the call reports that case.
         t.fifo_ = std::make_unique<testing::WriterlessFifo>(t.worktree_ + "/src/wip.txt");
       },
       "src/wip.txt: not a regular file", false},
      {"TASK.md a link to its content outside",
       [](PickupTest& t, std::string&, std::string&) { t.LinkOutside("TASK.md", RenderTaskFile(t.task_)); },
       "TASK.md: not a regular file (symbolic link)", false},
      {"TASK.md changed",
       [](PickupTest& t, std::string&, std::string&) { testing::WriteTestFile(t.worktree_ + "/TASK.md", "# mine\n"); },
       "TASK.md changed"},
      {"TASK.md checked after dirty files",
       [](PickupTest& t, std::string&, std::string&) {
         testing::WriteTestFile(t.worktree_ + "/TASK.md", "# mine\n");
         testing::WriteTestFile(t.worktree_ + "/src/wip.txt", "x");
       },
       "handoff dirty file changed: src/wip.txt"},
      {"TASK.md missing", [](PickupTest& t, std::string&, std::string&) { ASSERT_TRUE(RemoveFile(t.worktree_ + "/TASK.md")); },
       "TASK.md: No such file or directory", false},
      {"no hash: TASK.md not read",
       [](PickupTest& t, std::string&, std::string& hash) {
         // An empty hash switches the TASK.md check off, which is why the missing file goes
         // unnoticed.
         hash.clear();
         ASSERT_TRUE(RemoveFile(t.worktree_ + "/TASK.md"));
       },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PickupTest& t = *this;
    // Each row starts from the fixture's state.
    (void)RemoveFile(worktree_ + "/TASK.md");
    // Brings back TASK.md from git. It was removed just before, so a link left by an earlier row
    // is not in the way.
    git_.Git(worktree_, {"checkout", "--quiet", "--", "."});
    (void)RemoveFile(worktree_ + "/src/wip.txt");
    // The old entry is removed first, because writing through a link left by an earlier row would
    // change the outside file and leave the link in place.
    testing::WriteTestFile(worktree_ + "/src/wip.txt", "half done\n");
    // Only the fields that rows edit are reset here. A new row that changes another one needs its
    // reset added.
    handoff_.Meta.Reason = "threshold";
    handoff_.Anchor.GitSHA = anchor_;
    handoff_.Anchor.Dirty = {{"src/wip.txt", domain::Hash("half done\n")}};

    std::string root = worktree_;
    std::string hash = TaskFileHash(task_);
    c.edit(t, root, hash);
    auto st = ValidatePickup(Context::Background(), root, handoff_, hash);
    // Comes before the reset, which destroys the object being asked. fifo_ is null in rows that
    // made no FIFO.
    EXPECT_FALSE(fifo_ && fifo_->blocked()) << "waited on a FIFO";
    fifo_.reset();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else if (c.exact) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    } else {
      ASSERT_FALSE(st);
      // File system errors may name the full path, and the temporary directory is not known in
      // advance, so only the fixed end of the text is looked for.
      EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace velmora::continuity
