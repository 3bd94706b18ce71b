// One tmux server driven through its command line: every call runs
// "tmux -u -L <server> -f /dev/null <args>" as a child process with an argv,
// never through a shell. tmux itself still reads two things into its
// arguments, and the helpers here undo them: an argument that ends in ";"
// ends the command (Arg), and options that take a format run "#(...)" as a
// shell command and expand "#{...}" (Literal). Safe across threads: a Tmux
// holds no state beyond its server name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

namespace velmora::tmuxhost {

class Tmux {
 public:
  Tmux(std::string server, const Runner& runner) : server_(std::move(server)), runner_(runner) {}

  const std::string& server() const { return server_; }

  // Runs one tmux command (or several joined by ";" arguments) and returns
  // its output. Fails with "tmux <first arg>: <tmux's message>"
  // wrapping the process error; with the context's error when it ends first.
  [[nodiscard]] Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args,
                                        std::optional<std::string> stdin_data = std::nullopt) const;

  // The argument that tmux reads back as s: a trailing ";" gets a backslash.
  static std::string Arg(std::string_view s);
  // The argument of a format option (-c, -s) that expands to s: every "#"
  // doubled, and a trailing ";" escaped as Arg does.
  static std::string Literal(std::string_view s);

 private:
  std::string server_;
  const Runner& runner_;
};

// Finds tmux in PATH and reads its version ("tmux 3.3a"). Fails with
// "tmux not found in PATH: install the tmux package" when it is missing.
[[nodiscard]] Result<std::string> TmuxVersion(const Context& ctx, const Runner& runner);

}  // namespace velmora::tmuxhost
