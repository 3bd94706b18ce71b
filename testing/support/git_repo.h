// A throw-away git world for tests: a bare repository as the remote, a base
// checkout cloned from it with one commit on "main", all below a directory
// the test owns, plus a private HOME. While a GitRepo lives, the process
// environment is set so that every git started by the test or by the code
// under test sees no user or system configuration and commits under a fixed
// identity; the previous environment is restored when it goes away. One per
// test at a time; not safe across threads.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::testing {

class GitRepo {
 public:
  // Builds <dir>/remote.git, <dir>/base and <dir>/home. The base checkout
  // holds README.md in one commit, pushed to origin/main.
  explicit GitRepo(const std::string& dir);
  ~GitRepo();
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  const std::string& remote() const { return remote_; }  // the bare repository
  const std::string& base() const { return base_; }      // the base checkout
  const std::string& home() const { return home_; }

  // The variables that isolate git, for child processes started with an
  // environment of their own (the worker binary in end-to-end tests).
  const std::map<std::string, std::string>& Env() const { return env_; }

  // `git -C dir args...`: its combined output; a failure is a test failure
  // (with git's output) and gives "".
  std::string Git(const std::string& dir, const std::vector<std::string>& args) const;
  // The same for commands a test expects may fail: the process error, with
  // the output available in *output.
  Result<std::string> TryGit(const std::string& dir, const std::vector<std::string>& args,
                             std::string* output = nullptr) const;

  // Writes the files (path relative to dir -> content), stages everything in
  // dir and commits; returns the new HEAD.
  std::string Commit(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& message) const;
  // The 40-character HEAD commit of dir.
  std::string Head(const std::string& dir) const;
  // Another checkout of the remote at dir; returns dir.
  std::string Clone(const std::string& dir) const;

 private:
  std::string remote_, base_, home_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::pair<bool, std::string>> saved_env_;  // name -> (was set, value)
};

// A Runner that runs every command for real and records its argv, so that a
// test can tell which git commands the code under test ran, and in what
// order.
class RecordingRunner final : public Runner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                            ProcessResult* result_on_failure = nullptr) const override;
  // argv of every command run so far, oldest first.
  std::vector<std::vector<std::string>> commands() const { return commands_; }
  // The commands without their leading "git -C <dir>", joined by blanks
  // ("switch -c velmora/scratch/h").
  std::vector<std::string> GitArgs() const;

 private:
  mutable std::vector<std::vector<std::string>> commands_;
};

}  // namespace velmora::testing
