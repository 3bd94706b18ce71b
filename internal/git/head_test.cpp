/*
 * Tests HeadSHA against a real repository for success and for git's own failure, and with a canned
 * runner for the exact command and for malformed outputs. The canned runner never fails and keeps
 * the commands it got. A failure in those tests therefore comes from HeadSHA itself, and the
 * recorded commands show whether it came before or after git was asked.
 */
#include "internal/git/head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::git {
namespace {

// Answers every command with a fixed standard output and remembers it.
class CannedRunner final : public Runner {
 public:
  explicit CannedRunner(std::string output) : output_(std::move(output)) {}
  Result<ProcessResult> Run(const Context&, const Command& cmd, ProcessResult*) const override {
    commands_.push_back(cmd);
    ProcessResult r;
    r.output = output_;
    return r;
  }
  // Mutable so that the const Run can record into it.
  mutable std::vector<Command> commands_;

 private:
  std::string output_;
};

const std::string kSha(40, 'a');

TEST(HeadSHATest, ReadsTheCommitOfARealRepository) {
  velmora::testing::TempDir dir;
  velmora::testing::GitRepo repo(dir.path());
  // No runner is passed, so the default one starts the real git.
  auto head = HeadSHA(Context::Background(), repo.base());
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(*head, repo.Head(repo.base()));
}

TEST(HeadSHATest, ReturnsGitsFailureOutsideARepository) {
  velmora::testing::TempDir dir;
  velmora::testing::GitRepo repo(dir.path());  // isolates git from the user's configuration
  auto head = HeadSHA(Context::Background(), dir.path());
  ASSERT_FALSE(head);
  // The text is the bare process error: HeadSHA names no step and asks for standard output only,
  // so git's message does not appear in it.
  EXPECT_EQ(head.error().Text(), "exit status 128");
}

TEST(HeadSHATest, RunsRevParseOnStandardOutputOnly) {
  CannedRunner runner(kSha + "\n");
  ASSERT_TRUE(HeadSHA(Context::Background(), "-worktree", runner));
  ASSERT_EQ(runner.commands_.size(), 1u);
  EXPECT_EQ(runner.commands_[0].argv,
            (std::vector<std::string>{"git", "-C", "-worktree", "rev-parse", "HEAD"}));
  EXPECT_FALSE(runner.commands_[0].combined_output);
}

TEST(HeadSHATest, AcceptsExactlyFortyCharactersAfterOneNewline) {
  struct Case {
    const char* name;
    std::string output;
    std::string want_error;  // "" for success
  };
  // After one newline is dropped, the carriage return, the second newline and the leading blank
  // each leave 41 characters, the short case 39 and the empty one 0. The error quotes what is
  // left, with "\r" and "\n" escaped so that they can be seen.
  const Case cases[] = {
      {"newline", kSha + "\n", ""},
      {"no newline", kSha, ""},
      {"carriage return", kSha + "\r\n", "tolvar: unexpected HEAD output \"" + kSha + "\\r\""},
      {"two newlines", kSha + "\n\n", "tolvar: unexpected HEAD output \"" + kSha + "\\n\""},
      {"short", std::string(39, 'a') + "\n", "tolvar: unexpected HEAD output \"" + std::string(39, 'a') + "\""},
      {"blank before", " " + kSha, "tolvar: unexpected HEAD output \" " + kSha + "\""},
      {"empty", "", "tolvar: unexpected HEAD output \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedRunner runner(c.output);
    auto head = HeadSHA(Context::Background(), "/w", runner);
    if (c.want_error.empty()) {
      ASSERT_TRUE(head) << head.error().Text();
      EXPECT_EQ(*head, kSha);
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error().Text(), c.want_error);
    }
  }
}

TEST(HeadSHATest, RefusesAnEmptyDirectoryWithoutRunningGit) {
  // The canned output is a valid name, so the failure can only come from the check of the
  // directory. The empty command list shows that this check comes before git is run.
  CannedRunner runner(kSha);
  EXPECT_FALSE(HeadSHA(Context::Background(), "", runner));
  EXPECT_TRUE(runner.commands_.empty());
}

}  // namespace
}  // namespace velmora::git
