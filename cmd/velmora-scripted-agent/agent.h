// The scripted agent: a stand-in for a harness in a terminal pane. It shows
// a prompt, reads what is typed or pasted into it, works through its
// scenario one model call at a time (editing and committing in its
// worktree, writing the harness's transcript), can stop at a permission
// prompt until it is answered, answers the worker's handoff request with a
// report, and creates .velmora/done when the work is finished. It tells the
// agent host its status (busy from reading a prompt to the end of the
// turn, idle otherwise) when it knows the host's socket. Single-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace velmora::scripted {

// Turns the bytes typed into a terminal into what the agent reads: a line
// is submitted by Enter (CR or LF); a bracketed paste (ESC[200~ ... ESC[201~)
// is taken whole, its line breaks kept, and submitted by the Enter after
// it; Backspace removes the last character; other escape sequences are
// dropped. Echo() returns what to show for the bytes fed so far.
class InputParser {
 public:
  void Feed(std::string_view bytes);
  // The next submitted input, if one is complete.
  std::optional<std::string> Next();
  // What the terminal should show for what was fed since the last call.
  std::string Echo();

 private:
  std::string line_, escape_, echo_;
  std::vector<std::string> ready_;
  bool pasting_ = false;
};

struct AgentOptions {
  std::string harness = "claude";  // "claude" or "codex"
  std::string scenario_file;       // "" : the default scenario
  std::string ask;                 // default scenario: ask this before finishing
  std::optional<int64_t> step_delay_ms, window, tokens_per_step;
  std::optional<double> pause_above;
  bool no_trust_dialog = false;
  std::string socket;  // the agent host (TOLVAR_SOCKET); "" reports nothing
  std::string name;    // this agent's name there (TOLVAR_AGENT)
};

// Runs the agent on standard input and output until its input ends.
// Returns the exit status: 0 at the end of input, 1 when it cannot start
// (no worktree, a bad scenario) or its trust was refused.
int RunAgent(const AgentOptions& options);

}  // namespace velmora::scripted
