/*
 * Checks how git::Run builds its command and tells a failure, and how long output is cut for error
 * texts. Two tests use a scripted runner that records the command and answers with fixed output,
 * so arguments and flags can be compared exactly. One starts the real git, since a fake cannot
 * show on which stream git prints its messages. The last calls the error helpers directly, without
 * a runner.
 */
#include "internal/git/git.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/git_repo.h"
#include "testing/support/temp_dir.h"

namespace velmora::git {
namespace {

// Remembers every command and answers it with a fixed output, failing with
// "exit status 1" when told to.
class ScriptedRunner final : public Runner {
 public:
  ScriptedRunner(std::string output, bool fail) : output_(std::move(output)), fail_(fail) {}
  Result<ProcessResult> Run(const Context&, const Command& cmd, ProcessResult* result_on_failure) const override {
    commands_.push_back(cmd);
    ProcessResult r;
    r.output = output_;
    r.exit_code = fail_ ? 1 : 0;
    if (!fail_) return r;
    // The output goes out through the pointer because the returned error carries only its text.
    // git::Run passes a result of its own here even when its caller asked for none.
    if (result_on_failure != nullptr) *result_on_failure = r;
    return Fail("exit status 1");
  }
  // Mutable because the interface's Run is const, yet each command has to be recorded.
  mutable std::vector<Command> commands_;

 private:
  std::string output_;
  bool fail_;
};

TEST(GitRunTest, BuildsTheCommandFromTheOptions) {
  struct Case {
    const char* name;
    Options opts;
    bool want_combined;
    size_t want_max;
  };
  // Empty options mean combined output and the 1 MiB cap. The listing case raises the cap to 64
  // MiB, which must not disturb the choice of stream.
  const Case cases[] = {
      {"defaults", {}, true, kMaxOutput},
      {"standard output", {.output = Output::kStdout}, false, kMaxOutput},
      {"listing", {.output = Output::kStdout, .max_output = kMaxListing}, false, kMaxListing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner("out\n", /*fail=*/false);
    // Directory and remote both begin with "-": the first has to stay the value of -C, the second
    // has to stay behind the "--".
    auto out = git::Run(Context::Background(), runner, "-dir", {"push", "--", "-remote", "HEAD"}, c.opts);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, "out\n") << "output untrimmed";
    ASSERT_EQ(runner.commands_.size(), 1u);
    const Command& cmd = runner.commands_[0];
    EXPECT_EQ(cmd.argv, (std::vector<std::string>{"git", "-C", "-dir", "push", "--", "-remote", "HEAD"}));
    EXPECT_EQ(cmd.combined_output, c.want_combined);
    EXPECT_EQ(cmd.max_output, c.want_max);
    EXPECT_FALSE(cmd.stdin_data) << "standard input from /dev/null";
    // A relative directory given both here and through -C would be applied twice.
    EXPECT_EQ(cmd.dir, "") << "git finds the directory through -C alone";
  }
}

TEST(GitRunTest, FailureIsTheRunnersErrorUnderTheStepAndHandsOverThePartialResult) {
  struct Case {
    const char* name;
    std::string_view step;
    std::string want_error;
  };
  // The newline inside the second wanted text is git's own: StepError appends the output
  // untrimmed, and ": exit status 1" follows it.
  const Case cases[] = {
      {"no step", "", "exit status 1"},
      {"step", "fetch base checkout", "fetch base checkout: fatal: nope\n: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner("fatal: nope\n", /*fail=*/true);
    ProcessResult failed;
    auto out = git::Run(Context::Background(), runner, "/w", {"fetch"}, {.step = c.step, .result_on_failure = &failed});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want_error);
    EXPECT_EQ(failed.output, "fatal: nope\n");
    EXPECT_EQ(failed.exit_code, 1);

    // With no result_on_failure, Run has to skip the hand-over and still build the step text from
    // its local copy of the output.
    auto bare = git::Run(Context::Background(), runner, "/w", {"fetch"}, {.step = c.step});
    ASSERT_FALSE(bare) << "no place for the output is fine too";
    EXPECT_EQ(bare.error().Text(), c.want_error);
  }
}

TEST(GitRunTest, RealGitOutsideARepositoryTellsWhyOnlyInCombinedOutput) {
  velmora::testing::TempDir dir;
  velmora::testing::GitRepo repo(dir.path());  // isolates git from the user's configuration
  struct Case {
    Output output;
    bool want_message;
  };
  // Git prints this message on standard error, so exit code and error text are the same in both
  // cases and only the kept output differs.
  for (const Case& c : {Case{Output::kCombined, true}, Case{Output::kStdout, false}}) {
    SCOPED_TRACE(c.want_message ? "combined" : "stdout");
    ProcessResult failed;
    auto out = git::Run(Context::Background(), DefaultRunner(), dir.path(), {"rev-parse", "HEAD"},
                   {.output = c.output, .result_on_failure = &failed});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "exit status 128");
    EXPECT_EQ(failed.exit_code, 128);
    EXPECT_EQ(failed.output.find("not a git repository") != std::string::npos, c.want_message) << failed.output;
  }
}

TEST(GitErrorTest, KeepsTheTailOfLongOutput) {
  const std::string head(100, 'h');
  const std::string tail(kMaxOutputInError, 't');
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  };
  // The sizes lie around the 4096-byte limit: 4096 bytes pass whole, 4097 lose one, and 4196 lose
  // the 100 leading 'h' bytes. The "[N bytes cut] " note comes on top of the limit, so a cut text
  // is a little longer than 4096 bytes.
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "fatal: x\n", "fatal: x\n"},
      {"exactly the limit", tail, tail},
      {"one byte over", "h" + tail, "[1 bytes cut] " + tail},
      {"long", head + tail, "[100 bytes cut] " + tail},
  };
  const Error cause("exit status 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tail(c.output), c.want);
    const Error step = StepError("push result", c.output, cause);
    EXPECT_EQ(step.Text(), "push result: " + c.want + ": exit status 1");
    // The cause has to stay recognisable under the added text, so that a caller can still test for
    // it.
    EXPECT_TRUE(IsError(step, cause));
    const Error bare = OutputError(c.output, cause);
    EXPECT_EQ(bare.Text(), c.want + ": exit status 1");
    EXPECT_TRUE(IsError(bare, cause));
  }
}

}  // namespace
}  // namespace velmora::git
