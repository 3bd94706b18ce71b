// TolvarDouble: an in-memory agent host for tests and the demo. It serves the
// agent host method table on a Unix socket (or loopback TCP) from its own
// threads, one JSON request per connection, one JSON reply each. It keeps
// worktrees and panes with their text and agents, records every request, and
// can be scripted per pane (slow attach, refused starts and prompts, the
// Claude workspace-trust dialog, a permission dialog, busy agents) and per
// method (refuse, delay, hang up, garbage, huge or endless replies, numeric
// ids). Everything is also reachable from another process through the
// "_double.*" control methods on the same socket. All members are safe to
// call from any thread. Stop() returns at once, except that a client that
// stays connected without reading a long reply can hold it for a few seconds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/socket.h"
#include "internal/tolvar/serve.h"

namespace velmora::testing {

// What pane.read shows while Claude asks whether the worktree is trusted;
// "%s" stands for the worktree path.
extern const char* const kClaudeTrustDialog;
// What pane.read shows while a permission dialog is up.
extern const char* const kPermissionDialog;

// A fault applied to the next requests of one method.
struct TolvarFault {
  std::string refuse{};       // non-empty: error reply with this message
  Duration delay{};           // waits this long before handling the request
  bool hang_up = false;       // closes without answering
  bool garbage = false;       // answers text that is not JSON
  size_t huge_bytes = 0;      // answers a valid reply with a string of this many bytes
  bool endless = false;       // starts a reply and trickles it without end
  bool numeric_id = false;    // answers with the id as a JSON number
  std::optional<std::string> reply{};  // answers exactly this text
  Duration linger{};          // keeps the connection open this long after answering
  int times = -1;             // requests it applies to; -1 until cleared
};

// How a pane's agent behaves.
struct TolvarPaneScript {
  Duration attach_delay{};    // after agent.start: no agent and "unknown" this long
  int refuse_start = 0;       // agent.start error replies before one succeeds
  std::string refuse_start_message = "agent host is still starting";
  bool trust_dialog = false;  // trust dialog after agent.start until "1\n" is typed
  bool permission_dialog = false;
  int refuse_prompts = 0;     // agent.prompt error replies before one is taken
  std::string refuse_prompt_message = "agent is not ready for a prompt";
  std::string agent_status = "idle";  // once attached
  Duration busy_after_prompt{};       // "busy" for this long after each prompt
  std::string text{};         // the pane's own text
  std::string session_file{}; // announced by agent.start when non-empty
  std::string read_error{};   // non-empty: pane.read of this pane is refused with it
};

// A snapshot of one pane.
struct TolvarPane {
  std::string pane_id;
  std::string worktree;
  std::string agent_name;     // as started; kept after release for assertions
  std::string kind;
  std::string tolvar_id;
  bool started = false;
  bool released = false;
  bool closed = false;
  bool trust_pending = false;
  bool trust_answered = false;
  int start_attempts = 0;
  int prompt_attempts = 0;
  std::vector<std::string> prompts;          // delivered prompt texts, in order
  std::vector<json::Value> prompt_params;    // the params of each delivered prompt
  std::vector<std::string> sent_text;
  std::vector<std::vector<std::string>> sent_keys;
  json::Value release_params;                // params of pane.release_agent
  TolvarPaneScript script;
  Deadline started_at{};
  Deadline busy_until{};
};

// One request as received (control requests are not recorded).
struct TolvarRequest {
  std::string method;
  json::Value params;
  std::string raw;  // the exact bytes read
};

class TolvarDouble {
 public:
  // Serves on a Unix socket at path (a stale socket file is replaced).
  [[nodiscard]] static Result<std::unique_ptr<TolvarDouble>> Start(const std::string& path);
  // Serves on 127.0.0.1 with a free port; address() is "127.0.0.1:PORT".
  [[nodiscard]] static Result<std::unique_ptr<TolvarDouble>> StartTCP();

  ~TolvarDouble();
  TolvarDouble(const TolvarDouble&) = delete;
  TolvarDouble& operator=(const TolvarDouble&) = delete;

  // Ends every connection and the serving threads; idempotent.
  void Stop();

  // The socket path or host:port the client should use.
  const std::string& address() const { return server_.address(); }

  // One line per request (method and params) goes to log when set.
  void SetLog(std::function<void(std::string_view)> log);

  // ping announces this protocol value (nullopt: no "protocol" member) and version.
  void SetProtocol(std::optional<json::Value> protocol, std::string version = "test");

  void SetFault(std::string_view method, TolvarFault fault);
  void ClearFaults();

  // Script of panes created from now on.
  void SetDefaultScript(TolvarPaneScript script);
  // Script of one pane, existing or not yet created.
  void SetPaneScript(const std::string& pane_id, TolvarPaneScript script);
  void SetPaneText(const std::string& pane_id, std::string text);
  void SetAgentStatus(const std::string& pane_id, std::string status);

  // Forgets every worktree, pane and agent and numbers new panes from p1
  // again: an agent host that restarted without its state, whose new panes
  // take the IDs that old sessions still name.
  void LosePanes();

  std::vector<TolvarRequest> Requests() const;
  std::vector<TolvarRequest> Requests(std::string_view method) const;
  void ClearRequests();
  std::optional<TolvarPane> Pane(const std::string& pane_id) const;
  // The root pane the host keeps for a worktree path; "" when none.
  std::string WorktreePane(const std::string& path) const;

 private:
  struct Answer;
  TolvarDouble() = default;
  tolvar::RequestHandler Handler();
  void Serve(const Context& ctx, Conn& conn, const std::string& raw);
  Answer Handle(const Context& ctx, const std::string& raw);
  Answer Dispatch(const std::string& id_json, const std::string& method,
                  const json::Value& params);
  Answer Control(const std::string& id_json, const std::string& method,
                 const json::Value& params);
  TolvarPane* FindPane(const std::string& pane_id);
  TolvarPane* FindTarget(const std::string& target);
  std::string NewPane(const std::string& worktree);
  std::string PaneText(const TolvarPane& p) const;
  std::pair<std::string, std::string> AgentView(const TolvarPane& p) const;
  bool Busy(const std::string& pane_id) const;
  json::Value PaneJSON(const TolvarPane& p) const;
  void LogLine(std::string_view line) const;

  mutable std::mutex mu_;
  std::function<void(std::string_view)> log_;
  std::optional<json::Value> protocol_ = json::Value(17);
  std::string version_ = "test";
  std::map<std::string, TolvarFault> faults_;
  TolvarPaneScript default_script_;
  std::map<std::string, TolvarPaneScript> pending_scripts_;
  std::map<std::string, std::string> worktrees_;  // path -> root pane
  std::map<std::string, TolvarPane> panes_;
  std::map<std::string, std::string> agents_;     // agent name -> pane
  std::vector<TolvarRequest> requests_;
  int next_pane_ = 0;
  int next_agent_ = 0;

  // Last, so that its threads end before the state they use goes.
  tolvar::RequestServer server_;
};

}  // namespace velmora::testing
