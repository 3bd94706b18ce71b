// TmuxHost: an agent host on a tmux server. It serves the agent host method
// table on a Unix socket, one JSON request per connection, and keeps each
// worktree's workspace as a tmux session whose first pane is the worktree's
// root pane; an agent is a program that agent.start runs in a pane in place
// of its shell. What it knows of an agent's status comes from the agent
// itself when the agent reports it (agent.report_status, which the scripted
// agent calls), else from the pane's text: busy while it changes, idle once
// it has stood still for the settle time.
//
// Pane IDs are the host's own ("p12"), never handed out twice, also across
// restarts of the host or of its tmux server (which numbers its panes from
// %0 again): a worker that still holds an old ID must find nothing, not
// another task's pane. Each pane made carries a tmux option naming this host
// and the ID; the host checks it before it touches the pane. Its IDs, and
// which tmux pane each stands for, are kept in a state file beside the
// socket, so that a host killed and started again takes back the panes it
// left (and ends those it cannot vouch for) instead of leaving their agents
// running unseen.
//
// Several hosts may share one tmux server: each keeps to the sessions it
// made, and the last to stop takes the server down. Every member is safe to
// call from any thread; requests are served from their own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/tolvar-tmux/host_state.h"
#include "cmd/tolvar-tmux/tmux.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/tolvar/serve.h"

namespace velmora::tmuxhost {

struct HostOptions {
  std::string socket_path;
  std::string state_path;         // "" : socket_path + ".state"
  std::string server = "tolvar";  // tmux -L name
  std::string session_prefix;     // put before every session name
  // The program run for each harness kind (argv, no shell). Kinds without
  // one run scripted_agent with "--harness <kind>" for "claude" and "codex".
  std::map<std::string, std::vector<std::string>> agents;
  std::string scripted_agent;
  Duration settle = std::chrono::seconds(3);
  int history_lines = 200;  // of history that pane.read "recent" adds to the screen
  int width = 200, height = 50;
  Duration max_wait = std::chrono::minutes(10);  // longest agent.prompt wait taken
  // tmux commands through one control-mode client while one can be had;
  // false: a child process each.
  bool control_mode = true;
  // One line per request, and what start-up did with the panes it found.
  std::function<void(std::string_view)> log;
};

class TmuxHost {
 public:
  // Checks tmux, starts (or joins) the tmux server, takes back the panes of
  // its state file that tmux still has (ending any other session that
  // carries this host's mark) and listens on the socket. Fails with "tmux
  // not found in PATH: install the tmux package", the tmux server's
  // complaint, the state file's error, or the socket's.
  [[nodiscard]] static Result<std::unique_ptr<TmuxHost>> Start(HostOptions options,
                                                               const Runner& runner = DefaultRunner());
  ~TmuxHost();
  TmuxHost(const TmuxHost&) = delete;
  TmuxHost& operator=(const TmuxHost&) = delete;

  // Stops serving, ends waiting prompts, kills the sessions this host made
  // and, when no session is left on the server, the server. The state file
  // stays, with its counters and no panes. Idempotent.
  void Stop();

  const std::string& address() const { return options_.socket_path; }
  const std::string& state_path() const { return options_.state_path; }
  const std::string& server() const { return options_.server; }
  const std::string& tmux_version() const { return version_; }
  // How the tmux commands went so far.
  Tmux::Counts tmux_counts() const { return tmux_.counts(); }

  // One line per request (method and shortened params) goes to log when set.
  void SetLog(std::function<void(std::string_view)> log);

  // The reply text to one request text; what the socket serves.
  std::string Handle(const std::string& raw);

 private:
  struct Pane;
  struct Workspace {
    std::string path, session, root_pane;
  };
  struct Reply;

  TmuxHost(HostOptions options, const Runner& runner);
  Status Boot();
  // Takes back the recorded panes that tmux still has as they were left;
  // kills the sessions of any other pane that carries this host's mark.
  Status Adopt(const Context& ctx, HostState recorded);
  Reply Dispatch(const std::string& method, const json::Value& params);

  Reply WorktreeCreate(const json::Value& params, bool open);
  Reply AgentStart(const json::Value& params);
  Reply PaneGet(const json::Value& params);
  Reply PaneRead(const json::Value& params);
  Reply PaneSendText(const json::Value& params);
  Reply PaneSendKeys(const json::Value& params);
  Reply AgentPrompt(const json::Value& params);
  Reply AgentGet(const json::Value& params);
  Reply PaneRelease(const json::Value& params);
  Reply PaneClose(const json::Value& params);
  Reply ReportStatus(const json::Value& params);

  // Under mu_.
  std::string Mark(const std::string& pane_id) const;
  // Writes the state file; a failure is logged too.
  Status SaveState();
  Result<std::string> NewSession(const Context& ctx, const std::string& path);
  Pane* FindPane(const std::string& pane_id);
  Pane* FindTarget(const std::string& target);
  void Forget(const std::string& pane_id);
  // p, when tmux still has it, and whether its program ended; else nullptr,
  // and p (if any) is forgotten.
  std::pair<Pane*, bool> Live(const Context& ctx, Pane* p);
  // Whether p's program ended; fails when tmux no longer has the pane that
  // p stands for (its ID now names another pane, or none).
  Result<bool> PaneDead(const Context& ctx, const Pane& p);
  // The tmux format that Probed reads: the pane, whether it is dead, its mark.
  static constexpr const char* kProbe = "#{pane_id} #{pane_dead} #{@tolvar}";
  Result<bool> Probed(const Pane& p, std::string_view line) const;
  std::string AgentState(const Context& ctx, Pane& p, bool dead);
  Result<std::string> Capture(const Context& ctx, const Pane& p, bool with_history);
  Result<std::vector<std::string>> AgentArgv(const std::string& kind, const std::vector<std::string>& args) const;
  std::vector<std::string> AgentEnv(const Pane& p) const;

  Context CallContext() const;
  void LogLine(std::string_view line) const;

  HostOptions options_;
  Tmux tmux_;
  std::string version_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;
  bool booted_ = false;  // under mu_
  mutable std::mutex log_mu_;
  std::function<void(std::string_view)> log_;
  std::map<std::string, Workspace> worktrees_;  // path -> workspace
  std::map<std::string, std::unique_ptr<Pane>> panes_;
  std::map<std::string, std::string> agents_;   // agent name -> pane
  std::vector<std::string> sessions_;           // made by this host
  uint64_t panes_made_ = 0, agents_made_ = 0;  // persisted
  uint64_t next_buffer_ = 0;

  // Last, so that its threads end before the state they use goes.
  tolvar::RequestServer server_;
};

// Splits a configured agent command into words: blanks separate words,
// single quotes keep everything up to the next one, double quotes keep
// everything but a backslash-escaped '"' or '\'. No expansion of any kind.
// Fails with "unterminated quote" or "empty command".
[[nodiscard]] Result<std::vector<std::string>> SplitCommand(std::string_view command);

// Whether tmux knows the key name (case-insensitive, with C-, M- and S-
// prefixes): Enter, Escape, Tab, BSpace, arrows, F1-F12, ... or one
// printable ASCII character.
bool KnownKey(std::string_view key);

}  // namespace velmora::tmuxhost
