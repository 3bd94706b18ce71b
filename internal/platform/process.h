// Child processes: posix_spawn with an argv (no shell), a working directory,
// the parent's environment plus overrides, standard input from /dev/null or a
// given text, output captured. The child runs in its own process group; when
// the context ends (stop signal or deadline) the group is killed and reaped.
// A Runner is the seam tests replace; RealRunner is safe across threads.
//
// What a command leaves behind: in a process that called BecomeSubreaper,
// a descendant whose parent dies is re-parented to this process (not to
// init), even when it left the command's process group or session
// ("setsid daemon &" in a quality gate). Each time a command finishes or its
// context ends, RealRunner kills and reaps every child of this process but
// the commands it is still running, and again those that become children as
// their parents die, for up to 2 seconds. Not covered: a
// descendant that another subreaper below us takes in; a process stuck in
// the kernel past those 2 seconds (the next command's sweep tries again).
// Orphans of two commands running at once go with whichever ends first.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/socket.h"

namespace velmora {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  std::string dir;                // working directory; empty = the parent's
  std::map<std::string, std::string> env;  // added to (or replacing in) the parent's environment
  std::optional<std::string> stdin_data;   // nullopt: /dev/null
  bool combined_output = true;  // stdout and stderr in one stream; else stdout only, stderr dropped
  size_t max_output = size_t(64) << 20;  // bytes kept; the rest is read and dropped
};

struct ProcessResult {
  std::string output;
  int exit_code = 0;   // valid when exited normally
  int term_signal = 0; // non-zero when killed by a signal
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs cmd to completion. On a non-zero exit the error text is
  // "exit status N", by a signal "signal: NAME" ("signal: killed"); output
  // is still available through *result when given. A program that cannot be
  // started fails with "<argv0>: <cause>". When ctx ends first the child's
  // group is killed and the context's error is returned.
  [[nodiscard]] virtual Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                                                  ProcessResult* result_on_failure = nullptr) const = 0;
};

class RealRunner final : public Runner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                            ProcessResult* result_on_failure = nullptr) const override;
};
const Runner& DefaultRunner();

// The program file for argv[0]: a name with a "/" is used as it is; a bare
// name is searched in the parent's PATH and must be an executable file.
// Fails with `exec: "git": executable file not found in $PATH`, or with
// `exec: "x": cannot run executable found relative to current directory`
// when only a relative PATH entry has it (so that a checkout cannot plant a
// program that is then run by its bare name).
[[nodiscard]] Result<std::string> LookPath(const std::string& name);

// Makes this process the reaper of its orphaned descendants (Linux's child
// subreaper), so that RealRunner can end what a command leaves behind (see
// above). From then on, every child of the process must be started through
// RealRunner: any other would be taken for an orphan and killed. Fails with
// "prctl: <message>".
[[nodiscard]] Status BecomeSubreaper();

// "killed" for SIGKILL, "terminated" for SIGTERM, ...; "signal N" otherwise.
std::string SignalName(int sig);

// Convenience: runs argv in dir and returns its output (combined unless
// stdout_only); on failure the error text is as Runner::Run gives it.
[[nodiscard]] Result<std::string> RunOutput(const Context& ctx, const Runner& runner,
                                            std::vector<std::string> argv, std::string dir = "",
                                            bool stdout_only = false, std::string* output_on_failure = nullptr);

// A child that runs alongside this process and is spoken to line by line:
// its standard input and output are one end of a socket pair (so that a
// write to a child that died fails instead of raising SIGPIPE), standard
// error goes to /dev/null. Started as RealRunner starts its commands (own
// process group, clean signals, known as this process's own so that no
// sweep of orphans takes it); its group is killed and it is reaped when
// this is destroyed. cmd.stdin_data and cmd.combined_output are not used.
class AttachedChild {
 public:
  [[nodiscard]] static Result<std::unique_ptr<AttachedChild>> Start(const Command& cmd);
  ~AttachedChild();
  AttachedChild(const AttachedChild&) = delete;
  AttachedChild& operator=(const AttachedChild&) = delete;

  Conn& conn() { return conn_; }
  pid_t pid() const { return pid_; }

 private:
  AttachedChild(pid_t pid, Conn conn) : pid_(pid), conn_(std::move(conn)) {}
  pid_t pid_;
  Conn conn_;
};

}  // namespace velmora
