// One tmux server driven as its command line takes it: a call's arguments
// are those of "tmux -u -L <server> -f /dev/null <args>", never given to a
// shell. They go through a control-mode client kept attached to one of the
// sessions named with SetHomes (see control.h), and run as a child process
// of their own while there is no such client: before the first session,
// when every one named is gone, or when tmux's server was restarted and the
// client cannot attach yet (tried again every few seconds). tmux itself
// still reads two things into its arguments, and the helpers here undo
// them: an argument that ends in ";" ends the command (Arg), and options
// that take a format run "#(...)" as a shell command and expand "#{...}"
// (Literal). Safe across threads; calls are served one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

#include "cmd/tolvar-tmux/control.h"

namespace velmora::tmuxhost {

class Tmux {
 public:
  // control false: every call is a child process.
  Tmux(std::string server, const Runner& runner, bool control = true)
      : server_(std::move(server)), runner_(runner), control_wanted_(control) {}

  const std::string& server() const { return server_; }

  // Runs one tmux command (or several joined by ";" arguments) and returns
  // its output. Fails with "tmux <first arg>: <tmux's message>"; with the
  // context's error when it ends first. A call that may have reached tmux
  // is never run a second time, unless it only reads (display-message,
  // capture-pane, list-*): a command that types into a pane goes once.
  [[nodiscard]] Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args,
                                        std::optional<std::string> stdin_data = std::nullopt) const;

  // The sessions the control client may attach to, the first tried first.
  // One that goes takes the client with it; the next call attaches anew.
  void SetHomes(std::vector<std::string> sessions) const;
  // Closes the control client: calls are child processes until SetHomes.
  void Disconnect() const;

  struct Counts {
    uint64_t children = 0;    // calls run as a child process
    uint64_t controlled = 0;  // calls answered through the control client
    uint64_t attaches = 0;    // control clients attached
  };
  Counts counts() const;

  // The argument that tmux reads back as s: a trailing ";" gets a backslash.
  static std::string Arg(std::string_view s);
  // The argument of a format option (-c, -s) that expands to s: every "#"
  // doubled, and a trailing ";" escaped as Arg does.
  static std::string Literal(std::string_view s);

 private:
  Result<std::string> RunChild(const Context& ctx, const std::vector<std::string>& args,
                               std::optional<std::string> stdin_data) const;
  // The attached control client, attaching one when none is and it may;
  // nullptr otherwise. Under mu_.
  ControlClient* Control(const Context& ctx) const;

  std::string server_;
  const Runner& runner_;
  bool control_wanted_;
  mutable std::mutex mu_;
  mutable std::unique_ptr<ControlClient> control_;
  mutable std::vector<std::string> homes_;
  mutable Deadline retry_at_{};
  mutable Counts counts_;
};

// Finds tmux in PATH and reads its version ("tmux 3.3a"). Fails with
// "tmux not found in PATH: install the tmux package" when it is missing.
[[nodiscard]] Result<std::string> TmuxVersion(const Context& ctx, const Runner& runner);

}  // namespace velmora::tmuxhost
