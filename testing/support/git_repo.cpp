/*
 * Builds a small git setup on disk for a test and runs git commands in it. The constructor first
 * saves and replaces the process environment, then creates the repositories, so that its own git
 * commands already run isolated; the destructor puts the saved values back. Commands go through
 * TryGit, which returns errors, or Git, which turns them into test failures and lets the test go
 * on. A separate runner records each command before passing it to the default one.
 */
#include "testing/support/git_repo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/git/git.h"
#include "internal/platform/context.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
#include "testing/support/temp_dir.h"

namespace velmora::testing {

namespace {

// Variables that would point git at some other repository or configuration.
constexpr const char* kCleared[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CEILING_DIRECTORIES",
                                    "GIT_NAMESPACE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                                    "XDG_CONFIG_HOME", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS"};

}  // namespace

GitRepo::GitRepo(const std::string& dir)
    : remote_(dir + "/remote.git"), base_(dir + "/base"), home_(dir + "/home") {
  env_ = {
      {"HOME", home_},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_AUTHOR_NAME", "Velmora Test"},
      {"GIT_AUTHOR_EMAIL", "test@velmora.invalid"},
      {"GIT_COMMITTER_NAME", "Velmora Test"},
      {"GIT_COMMITTER_EMAIL", "test@velmora.invalid"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ADVICE", "0"},
  };
  for (const auto& [name, value] : env_) {
    const char* old = ::getenv(name.c_str());
    // The flag tells an unset variable from one set to "", so the destructor can unset the first
    // and restore the second. No name is in both env_ and kCleared, so the second loop cannot
    // overwrite a saved value with a changed one.
    saved_env_[name] = {old != nullptr, old != nullptr ? old : ""};
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  for (const char* name : kCleared) {
    const char* old = ::getenv(name);
    saved_env_[name] = {old != nullptr, old != nullptr ? old : ""};
    ::unsetenv(name);
  }

  // Made before the first git command, because git -C needs dir to exist and home_ lies below it.
  auto made = MkdirAll(home_, 0755);
  if (!made) ADD_FAILURE() << made.error().Text();
  Git(dir, {"init", "--quiet", "--bare", "--initial-branch=main", remote_});
  Git(dir, {"init", "--quiet", "--initial-branch=main", base_});
  Git(base_, {"remote", "add", "origin", remote_});
  // The push below needs this commit: until it exists, main is an unborn branch with nothing to
  // push.
  Commit(base_, {{"README.md", "# project\n"}}, "initial commit");
  Git(base_, {"push", "--quiet", "--set-upstream", "origin", "main"});
}

GitRepo::~GitRepo() {
  for (const auto& [name, saved] : saved_env_) {
    if (saved.first) {
      ::setenv(name.c_str(), saved.second.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

Result<std::string> GitRepo::TryGit(const std::string& dir, const std::vector<std::string>& args,
                                    std::string* output) const {
  ProcessResult failed;
  auto out = git::Run(Context::Background(), DefaultRunner(), dir, args,
                      {.max_output = git::kMaxListing, .result_on_failure = &failed});
  // *output is written only on failure; on success it keeps its old content and the text is in the
  // returned value.
  if (!out && output != nullptr) *output = std::move(failed.output);
  return out;
}

std::string GitRepo::Git(const std::string& dir, const std::vector<std::string>& args) const {
  std::string output;
  auto out = TryGit(dir, args, &output);
  if (!out) {
    std::string cmd = "git -C " + dir;
    for (const auto& a : args) cmd += " " + a;
    // ADD_FAILURE does not stop the test, so callers carry on with "" as the answer.
    ADD_FAILURE() << cmd << ": " << out.error().Text() << "\n" << output;
    return "";
  }
  return *out;
}

std::string GitRepo::Commit(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                            const std::string& message) const {
  for (const auto& [path, content] : files) WriteTestFile(dir + "/" + path, content);
  Git(dir, {"add", "-A"});
  // Git refuses a commit without changes, so files that match what is already committed fail the
  // test; Head then still returns the previous commit.
  Git(dir, {"commit", "--quiet", "-m", message});
  return Head(dir);
}

std::string GitRepo::Head(const std::string& dir) const {
  return std::string(TrimSpace(Git(dir, {"rev-parse", "HEAD"})));
}

std::string GitRepo::Clone(const std::string& dir) const {
  // Runs from the current directory because dir need not exist yet; a relative dir is therefore
  // resolved against the process's working directory.
  Git(".", {"clone", "--quiet", remote_, dir});
  return dir;
}

Result<ProcessResult> RecordingRunner::Run(const Context& ctx, const Command& cmd,
                                           ProcessResult* result_on_failure) const {
  // Recorded before the run, so commands that fail are listed too.
  commands_.push_back(cmd.argv);
  return DefaultRunner().Run(ctx, cmd, result_on_failure);
}

std::vector<std::string> RecordingRunner::GitArgs() const {
  std::vector<std::string> out;
  for (const auto& argv : commands_) {
    // {"git", "-C", "/w", "add", "-A"} starts at index 3 and gives "add -A"; an argv without that
    // prefix starts at 0 and is kept whole.
    size_t first = argv.size() >= 3 && argv[0] == "git" && argv[1] == "-C" ? 3 : 0;
    std::string line;
    for (size_t i = first; i < argv.size(); ++i) line += (line.empty() ? "" : " ") + argv[i];
    out.push_back(line);
  }
  return out;
}

}  // namespace velmora::testing
