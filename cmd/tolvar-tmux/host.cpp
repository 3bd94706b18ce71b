/*
 * Answers JSON requests on a Unix socket by driving panes of a tmux server, so that worktrees get
 * sessions and agents run in them. A raw request goes through Handle and Dispatch to one method,
 * which checks its parameters, takes mu_, probes the pane in tmux and only then acts and replies.
 * The maps of panes, agents, worktrees and sessions are one shared state under mu_, and SaveState
 * writes it out after changes. Start must run first: it listens, then matches the recorded panes
 * against what tmux still has. Stop undoes all of it once.
 */
#include "cmd/tolvar-tmux/host.h"

#include <algorithm>
#include <utility>

#include "internal/platform/environment.h"
#include "internal/platform/files.h"
#include "internal/platform/socket.h"
#include "internal/platform/text.h"
#include "internal/tolvar/methods.h"
#include "internal/tolvar/serve.h"

namespace velmora::tmuxhost {

namespace {

// One budget covers all the tmux commands that share a context, not each of them: Boot spends it
// on the server start and on the adoption together, and Stop on the whole teardown.
constexpr auto kCallTimeout = std::chrono::seconds(10);
constexpr auto kWaitPoll = std::chrono::milliseconds(250);
constexpr size_t kMaxConnections = 64;
// The error replies spell this bound and the next two out as "1 MiB", "256" and "64", so a change
// here needs those strings changed as well.
constexpr size_t kMaxText = size_t(1) << 20;
constexpr size_t kMaxKeys = 256;
constexpr size_t kMaxNameLength = 64;
constexpr int kProtocol = 17;

// The bound counts bytes without the dots: 300 bytes cut at 200 come back as 203.
std::string Truncate(std::string s, size_t max) {
  if (s.size() > max) {
    s.resize(max);
    s += "...";
  }
  return s;
}

// Used for agent names, status words and the tmux server name. The narrow alphabet is what lets
// AgentStart hand a name to tmux unescaped and lets Stop put the server name into a file path.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// Agents that end stay visible (and readable) until their pane is closed;
// a server whose last session went stays up for the next. Set at start and
// with every new session, in case the server was restarted under the host.
constexpr const char* kServerOptions[] = {";", "set-option", "-s", "exit-empty", "off", ";", "set-option", "-g",
                                          "remain-on-exit", "on", ";", "set-option", "-g", "history-limit", "10000"};

// tmux's session names: letters, digits, "_" and "-" only, so that no "#",
// ":" or "." can reach a target or a format.
std::string SessionBase(std::string_view prefix, std::string_view path) {
  // With the prefix "t-", the path "/src/my.app" gives "t-my_app". The loop works on bytes, so a
  // two-byte UTF-8 letter turns into two underscores, and the cut at 40 can never split a
  // character.
  std::string name = std::string(prefix) + BaseName(path);
  for (char& c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  // NewSession may still append a suffix up to "-100", so the final name can reach 44 bytes.
  if (name.size() > 40) name.resize(40);
  if (name.empty()) name = "worktree";
  return name;
}

// The pane's text as a person reads it: trailing blanks of each line and
// the empty lines below the last one with text dropped.
std::string TidyCapture(std::string_view raw) {
  // The input "a  \n\nb \n\n" gives "a\n\nb\n": the blank line in the middle stays, those at the
  // end go. AgentState compares these texts, so padding alone does not count as a change on the
  // screen.
  std::vector<std::string> lines;
  for (auto& line : Split(raw, '\n')) {
    size_t end = line.find_last_not_of(' ');
    lines.push_back(end == std::string::npos ? std::string() : line.substr(0, end + 1));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Owned by panes_ through a unique_ptr, so a Pane* is good until Forget erases it, and only while
// mu_ is held. The state file carries the fields down to released; the rest start from their
// defaults when a restarted host adopts the pane.
struct TmuxHost::Pane {
  std::string id, tmux, worktree, session;  // id: the host's own; tmux: "%3"
  std::string agent, kind, tolvar_id;
  // Releasing keeps the name in agent, so a pane has an agent only if agent is not empty and this
  // is false. Code that looks at one of the two alone draws the wrong conclusion.
  bool released = false;
  // Set by the first status report and cleared when an agent starts. From then on AgentState
  // trusts the reports and no longer reads the screen.
  bool self_reported = false;
  std::string reported_status;
  uint64_t reported_prompts = 0;
  // Counts what AgentPrompt has delivered since the agent started or the pane was adopted. Text
  // and keys sent straight to the pane are not counted, so they do not make a reporting agent
  // busy.
  uint64_t prompts_typed = 0;
  std::string last_text;
  // When the screen was last seen to differ, or when a prompt was last typed; AgentState measures
  // the settle time from here.
  Deadline changed_at{};
};

// A reply, or an error reply; the id is added when it is framed.
struct TmuxHost::Reply {
  bool ok = true;
  json::Value result = json::Value::object();
  std::string code, message;

  static Reply Ok(json::Value result) { return Reply{true, std::move(result), "", ""}; }
  static Reply Err(std::string code, std::string message) {
    return Reply{false, json::Value::object(), std::move(code), std::move(message)};
  }
  static Reply NoPane(const std::string& pane_id) { return Err("not_found", "pane not found: " + pane_id); }
  static Reply NoAgent(const std::string& target) { return Err("not_found", "agent not found: " + target); }
  static Reply TmuxFailed(const Error& e) { return Err("tmux", e.Text()); }
};

namespace {

// Typed access to request parameters. Each getter records the first fault
// ("pane_id must be a string"); err() says what was wrong.
class Params {
 public:
  // Keeps a reference, so the JSON value must outlive this object. A value that is no object
  // leaves a fault at once, and the getters then treat each key as absent.
  explicit Params(const json::Value& v) : v_(v) {
    if (!v_.is_object()) err_ = "params must be an object";
  }
  // A string member; "" when absent or null.
  std::string Str(const char* key, bool required = false) {
    // An absent key and a JSON null look the same here, since Get turns both into a null pointer.
    const json::Value* m = Get(key);
    if (m == nullptr) {
      if (required) Note(std::string(key) + " is required");
      return "";
    }
    if (!m->is_string()) {
      Note(std::string(key) + " must be a string");
      return "";
    }
    std::string s = m->get<std::string>();
    if (required && s.empty()) Note(std::string(key) + " must not be empty");
    return s;
  }
  // An absent key gives an empty list and no fault. A caller that needs the list has to test Get
  // first, as PaneSendKeys does.
  std::vector<std::string> StrList(const char* key) {
    std::vector<std::string> out;
    const json::Value* m = Get(key);
    if (m == nullptr) return out;
    if (!m->is_array()) {
      Note(std::string(key) + " must be an array of strings");
      return out;
    }
    for (const auto& e : *m) {
      if (!e.is_string()) {
        Note(std::string(key) + " must be an array of strings");
        // One wrong element drops the strings collected before it too, so a caller never acts on
        // half a list.
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  const json::Value* Get(const char* key) const {
    if (!v_.is_object()) return nullptr;
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Note(std::string fault) {
    // Only the first fault is kept, so a handler can read all its parameters in a row and test
    // err() once, before it uses any of them.
    if (err_.empty()) err_ = std::move(fault);
  }
  const std::string& err() const { return err_; }

 private:
  const json::Value& v_;
  std::string err_;
};

}  // namespace

Result<std::vector<std::string>> SplitCommand(std::string_view command) {
  // Splits on blanks the way a shell does, but expands nothing. Quoted and bare pieces that touch
  // join up: a "b c"'d' gives the two words "a" and "b cd". A backslash outside double quotes is
  // an ordinary character.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      // The moved-from string is valid but its content is unspecified, so the clear after this is
      // what makes the next word start empty.
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    // Set before the quotes are looked at, so that '' or "" yields an empty word instead of none.
    in_word = true;
    if (c == '\'') {
      size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail("unterminated quote");
      word.append(command.substr(i + 1, end - i - 1));
      // Leaves i on the closing quote; the loop's own increment then steps past it. The
      // double-quote branch does the same with j.
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        if (command[j] == '\\' && j + 1 < command.size() && (command[j + 1] == '"' || command[j + 1] == '\\')) ++j;
        word += command[j];
      }
      if (j >= command.size()) return Fail("unterminated quote");
      i = j;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  // Reached with blank input only; a lone '' has already counted as one word.
  if (words.empty()) return Fail("empty command");
  return words;
}

bool KnownKey(std::string_view key) {
  // Case is folded for the comparison alone; PaneSendKeys passes the caller's own spelling on to
  // tmux. For "C-M-x" the loop below strips two prefixes and leaves "x".
  std::string k = AsciiLower(key);
  // A modifier prefix needs a key after it ("C-" alone is the key "C", "-").
  while (k.size() > 2 && (k[0] == 'c' || k[0] == 'm' || k[0] == 's') && k[1] == '-') k.erase(0, 2);
  // Printable ASCII without the blank, which has to be named "space". A letter outside ASCII takes
  // several bytes, so it falls through to the names and is refused.
  if (k.size() == 1) return k[0] > ' ' && k[0] < 0x7f;
  static const char* const kNames[] = {
      "enter", "escape", "tab", "btab", "bspace", "space", "up", "down", "left", "right",
      "home", "end", "pageup", "pagedown", "pgup", "pgdn", "ppage", "npage", "insert", "ic",
      "delete", "dc", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"};
  return std::find(std::begin(kNames), std::end(kNames), k) != std::end(kNames);
}

// The first initializer moves the parameter away, so tmux_ and log_ read from options_ instead.
// That needs options_ to be declared ahead of both.
TmuxHost::TmuxHost(HostOptions options, const Runner& runner)
    : options_(std::move(options)), tmux_(options_.server, runner, options_.control_mode), log_(options_.log) {}

// Checks what it can before a host exists. If Boot fails, the half-started host is destroyed on
// return, and its Stop leaves the state file alone because booted_ is still false.
Result<std::unique_ptr<TmuxHost>> TmuxHost::Start(HostOptions options, const Runner& runner) {
  if (options.socket_path.empty()) return Fail("a socket path is required");
  if (!ValidName(options.server)) return Fail("tmux server name " + Quote(options.server) + " is not a plain name");
  auto version = TmuxVersion(Context::Background(), runner);
  if (!version) return Fail(version.error());
  if (options.state_path.empty()) options.state_path = options.socket_path + ".state";
  std::unique_ptr<TmuxHost> host(new TmuxHost(std::move(options), runner));
  host->version_ = *version;
  VELMORA_TRY(host->Boot());
  return host;
}

Status TmuxHost::Boot() {
  // Read before tmux is touched, so a state file that cannot be loaded ends the start with no pane
  // changed.
  auto recorded = LoadHostState(options_.state_path);
  if (!recorded) return Fail(Wrap("state file", recorded.error()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCallTimeout);
  // A tmux server without sessions exits by default, so exit-empty is switched off in the same
  // command that starts it.
  std::vector<std::string> start = {"start-server"};
  start.insert(start.end(), std::begin(kServerOptions), std::end(kServerOptions));
  auto booted = tmux_.Run(ctx, start);
  if (!booted) return Fail(Wrap("start tmux server " + options_.server, booted.error()));
  // Listening first: a host that finds another live one on its socket
  // must leave that one's panes and state file alone. Requests wait on mu_
  // until the panes are taken back.
  std::lock_guard<std::mutex> lock(mu_);
  VELMORA_TRY(server_.ListenUnix(
      options_.socket_path,
      [this](const Context&, Conn& conn, const std::string& raw) {
        std::string reply = Handle(raw);
        // Set after Handle returns, because a prompt that waits for its agent may take long. The
        // window is there for the write alone.
        conn.SetDeadline(Clock::now() + tolvar::kReplyWriteWindow);
        (void)conn.WriteAll(reply);
      },
      kMaxConnections));
  VELMORA_TRY(Adopt(ctx, std::move(*recorded)));
  // Set last: Stop writes the state file only when this is true, so a failed adoption cannot
  // replace the recorded panes with an empty list.
  booted_ = true;
  return Ok();
}

// tmux says which panes live, the state file says what they are, and a pane is taken back only
// where both agree. Marked panes that do not match lose their session; panes without this host's
// mark are left alone. The caller holds mu_.
Status TmuxHost::Adopt(const Context& ctx, HostState recorded) {
  panes_made_ = recorded.panes_made;
  agents_made_ = recorded.agents_made;
  // The mark comes last because it holds the socket path, which may itself contain a tab. The loop
  // below joins such pieces together again.
  auto listed = tmux_.Run(ctx, {"list-panes", "-a", "-F",
                                "#{pane_id}\t#{session_name}\t#{@tolvar-agent}\t#{@tolvar}"});
  if (!listed) {
    // tmux refuses to list the panes of a server without sessions.
    auto sessions = tmux_.Run(ctx, {"list-sessions", "-F", "#{session_name}"});
    // No panes is believed only if tmux answers and lists no session. Taking any failure for an
    // empty server would drop all the recorded panes in the save at the end.
    if (!sessions || !TrimSpace(*sessions).empty()) return Fail(Wrap("list tmux panes", listed.error()));
    listed = std::string();
  }
  std::map<std::string, PaneRecord> by_id;
  for (PaneRecord& r : recorded.panes) by_id[r.id] = std::move(r);
  // The mark of an empty ID ends in the separating blank, so a host on "/run/a" does not claim the
  // panes of one on "/run/ab".
  const std::string mine = Mark("");
  std::vector<std::string> doomed;
  for (const std::string& line : Split(TrimSpace(*listed), '\n')) {
    const auto f = Split(line, '\t');
    if (f.size() < 4) continue;
    std::string mark = f[3];
    for (size_t i = 4; i < f.size(); ++i) mark += "\t" + f[i];
    if (!mark.starts_with(mine)) continue;  // another host's, or a person's
    const std::string id = mark.substr(mine.size());
    // A state file lost or older than its panes must not hand their IDs out again.
    if (id.size() > 1 && id.size() < 20 && id[0] == 'p' &&
        std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // A pane marked "p17" lifts the counter to at least 17, so the next one is p18. The length
      // test above allows 18 digits at most, which fit in 64 bits, so stoull cannot throw.
      panes_made_ = std::max<uint64_t>(panes_made_, std::stoull(id.substr(1)));
    }
    auto rec = by_id.find(id);
    // The agent mark is set in the same tmux command that starts or
    // releases the agent: a record that disagrees was cut short by a kill.
    const bool vouched = rec != by_id.end() && rec->second.tmux == f[0] && rec->second.session == f[1] &&
                         (rec->second.released ? "" : rec->second.agent) == f[2];
    // The session is only noted here and killed after the loop, when the adopted panes are already
    // in the maps.
    if (!vouched) {
      LogLine("ending tmux session " + f[1] + ": pane " + id + " is not the one the state file records");
      doomed.push_back(f[1]);
      continue;
    }
    const PaneRecord& r = rec->second;
    auto p = std::make_unique<Pane>();
    p->id = r.id;
    p->tmux = r.tmux;
    p->session = r.session;
    p->worktree = r.worktree;
    p->agent = r.agent;
    p->kind = r.kind;
    p->tolvar_id = r.tolvar_id;
    p->released = r.released;
    // The screen has not been compared yet, so an adopted agent counts as busy until the settle
    // time has passed or it reports for itself.
    p->changed_at = Clock::now();
    // A released pane keeps its old name in the record, but that name is free for others and must
    // not point here.
    if (!r.agent.empty() && !r.released) agents_[r.agent] = r.id;
    worktrees_[r.worktree] = Workspace{r.worktree, r.session, r.id};
    sessions_.push_back(r.session);
    LogLine("took back pane " + r.id + " (tmux " + r.tmux + ", session " + r.session + ") at " + r.worktree +
            (r.agent.empty() || r.released ? "" : ", agent " + r.agent));
    panes_[r.id] = std::move(p);
    by_id.erase(rec);
  }
  for (const auto& [id, r] : by_id) LogLine("pane " + id + " at " + r.worktree + " is gone from tmux");
  for (const std::string& session : doomed) {
    // The "=" asks tmux for an exact name. Without it a target may match by prefix, and "app"
    // could end "app-2".
    if (auto killed = tmux_.Run(ctx, {"kill-session", "-t", "=" + session}); !killed) {
      LogLine("kill tmux session " + session + ": " + killed.error().Text());
    }
  }
  return SaveState();
}

TmuxHost::~TmuxHost() { Stop(); }

void TmuxHost::Stop() {
  // The exchange lets one caller through, so an explicit Stop followed by the destructor tears
  // down once.
  if (stopped_.exchange(true)) return;
  // The server removes the socket it listened on; a socket at the path
  // that it never bound (a Start that failed) is another host's.
  server_.Stop();

  std::lock_guard<std::mutex> lock(mu_);
  // The control client would go with the session it is attached to.
  tmux_.Disconnect();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kCallTimeout);
  for (const auto& s : sessions_) (void)tmux_.Run(ctx, {"kill-session", "-t", "=" + s});
  // The save below then writes no panes but keeps both counters, so a later host with the same
  // state file does not hand out an old ID.
  sessions_.clear();
  panes_.clear();
  agents_.clear();
  worktrees_.clear();
  // A host that never came up may have found another's socket and state.
  if (booted_) (void)SaveState();
  // A session that is not this host's keeps the server running. Only when none is left, or the
  // listing fails, are the server and its socket file removed.
  auto left = tmux_.Run(ctx, {"list-sessions", "-F", "#{session_name}"});
  if (!left || TrimSpace(*left).empty()) {
    // tmux leaves its socket file behind when it is killed.
    std::string dir = GetEnv("TMUX_TMPDIR");
    if (dir.empty()) dir = "/tmp";
    (void)tmux_.Run(ctx, {"kill-server"});
    (void)RemoveFile(JoinPath({dir, "tmux-" + std::to_string(UserID()), options_.server}));
  }
}

void TmuxHost::SetLog(std::function<void(std::string_view)> log) {
  std::lock_guard<std::mutex> lock(log_mu_);
  log_ = std::move(log);
}

void TmuxHost::LogLine(std::string_view line) const {
  // The function is copied under log_mu_ and called after the lock is gone, so a log callback may
  // itself call SetLog or log again without a deadlock.
  std::function<void(std::string_view)> log;
  {
    std::lock_guard<std::mutex> lock(log_mu_);
    log = log_;
  }
  if (log) log(line);
}

// The text stored in the pane option @tolvar, for example "/run/t.sock p7". NewSession writes it,
// Probed and Adopt compare against it; a change of the format would make a restarted host disown
// its older panes.
std::string TmuxHost::Mark(const std::string& pane_id) const { return options_.socket_path + " " + pane_id; }

Status TmuxHost::SaveState() {
  // Every change of the panes comes here: the control client may attach to
  // any session that still holds one of ours, the newest first.
  std::vector<std::string> homes;
  // sessions_ grows until Stop and is not trimmed when a pane is forgotten, so names without a
  // pane have to be filtered out here. A name can also be in it twice, when a closed session's
  // name was used again.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    const bool held = std::any_of(panes_.begin(), panes_.end(), [&](const auto& p) { return p.second->session == *it; });
    if (held && std::find(homes.begin(), homes.end(), *it) == homes.end()) homes.push_back(*it);
  }
  // Stop has already disconnected the control client, and its last save must not give it new
  // sessions.
  if (!stopped_) tmux_.SetHomes(std::move(homes));
  HostState s{.panes_made = panes_made_, .agents_made = agents_made_, .panes = {}};
  for (const auto& [id, p] : panes_) {
    s.panes.push_back(PaneRecord{.id = p->id,
                                 .tmux = p->tmux,
                                 .session = p->session,
                                 .worktree = p->worktree,
                                 .agent = p->agent,
                                 .kind = p->kind,
                                 .tolvar_id = p->tolvar_id,
                                 .released = p->released});
  }
  auto saved = SaveHostState(options_.state_path, s);
  // Logged here, which is why most callers drop the result. NewSession and Adopt pass it on where
  // the record must be on disk before they go ahead.
  if (!saved) LogLine("save state file: " + saved.error().Text());
  return saved;
}

// Made after mu_ is taken, so the time spent waiting for the lock does not count. It derives from
// the server's context, and the prompt loop makes a fresh one for each poll.
Context TmuxHost::CallContext() const { return WithTimeout(server_.context(), kCallTimeout).first; }

std::string TmuxHost::Handle(const std::string& raw) {
  auto req = tolvar::ParseRequest(raw);
  if (!req) return tolvar::ErrorReply("\"\"", "bad_request", req.error().Text());
  if (req->method.empty()) return tolvar::ErrorReply(req->id_json, "bad_request", "method is required");
  // Status reports are left out of the request log; a refused one is still logged below.
  if (req->method != tolvar::kAgentReportStatus) {
    LogLine(req->method + " " + Truncate(json::Encode(req->params), 200));
  }
  Reply r = Dispatch(req->method, req->params);
  if (!r.ok) {
    LogLine(req->method + " refused: " + r.message);
    return tolvar::ErrorReply(req->id_json, r.code, r.message);
  }
  return tolvar::ResultReply(req->id_json, r.result);
}

TmuxHost::Reply TmuxHost::Dispatch(const std::string& method, const json::Value& params) {
  if (!params.is_object()) return Reply::Err("invalid_params", "params must be an object");
  // Takes no lock and reads only what Start has set, so a ping is answered even while another
  // request holds mu_.
  if (method == tolvar::kPing) {
    return Reply::Ok({{"protocol", kProtocol}, {"version", "tolvar-tmux (" + version_ + ")"}});
  }
  if (method == tolvar::kWorktreeCreate) return WorktreeCreate(params, false);
  if (method == tolvar::kWorktreeOpen) return WorktreeCreate(params, true);
  if (method == tolvar::kAgentStart) return AgentStart(params);
  if (method == tolvar::kPaneGet) return PaneGet(params);
  if (method == tolvar::kPaneRead) return PaneRead(params);
  if (method == tolvar::kPaneSendText) return PaneSendText(params);
  if (method == tolvar::kPaneSendKeys) return PaneSendKeys(params);
  if (method == tolvar::kAgentPrompt) return AgentPrompt(params);
  if (method == tolvar::kAgentGet) return AgentGet(params);
  if (method == tolvar::kPaneReleaseAgent) return PaneRelease(params);
  if (method == tolvar::kPaneClose) return PaneClose(params);
  if (method == tolvar::kAgentReportStatus) return ReportStatus(params);
  return Reply::Err("unknown_method", "unknown method: " + method);
}

// --- panes and their state (under mu_) ---

TmuxHost::Pane* TmuxHost::FindPane(const std::string& pane_id) {
  auto it = panes_.find(pane_id);
  return it == panes_.end() ? nullptr : it->second.get();
}

TmuxHost::Pane* TmuxHost::FindTarget(const std::string& target) {
  // Agent names win over pane IDs: an agent that was named "p3" hides the pane p3 from callers
  // that go by target.
  if (auto it = agents_.find(target); it != agents_.end()) return FindPane(it->second);
  return FindPane(target);
}

// Drops the host's own record and kills nothing in tmux. Live passes the ID stored inside the pane
// itself, so pane_id may dangle after the erase from panes_ and must not be read past it.
void TmuxHost::Forget(const std::string& pane_id) {
  auto it = panes_.find(pane_id);
  if (it == panes_.end()) return;
  if (!it->second->agent.empty()) {
    auto a = agents_.find(it->second->agent);
    // A released name may have gone to another pane since, so the entry is erased only if it still
    // points to this one.
    if (a != agents_.end() && a->second == pane_id) agents_.erase(a);
  }
  for (auto w = worktrees_.begin(); w != worktrees_.end();) {
    w = w->second.root_pane == pane_id ? worktrees_.erase(w) : std::next(w);
  }
  panes_.erase(it);
  (void)SaveState();
}

// Accepts null so that a lookup can be passed straight in. A pane whose probe fails is forgotten,
// and the caller's pointer with it; only the returned pointer may be used. The flag tells whether
// the pane's program has ended.
std::pair<TmuxHost::Pane*, bool> TmuxHost::Live(const Context& ctx, Pane* p) {
  if (p == nullptr) return {nullptr, false};
  auto dead = PaneDead(ctx, *p);
  if (!dead) {
    Forget(p->id);
    return {nullptr, false};
  }
  return {p, *dead};
}

Result<bool> TmuxHost::Probed(const Pane& p, std::string_view line) const {
  // tmux prints empty values for a pane it does not have; a restarted
  // server gives the same "%3" to a pane that is not ours.
  const size_t a = line.find(' ');
  const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.substr(0, a) != p.tmux || line.substr(b + 1) != Mark(p.id)) {
    return Fail("pane " + p.id + " is gone from tmux");
  }
  return line.substr(a + 1, b - a - 1) == "1";
}

// There are three outcomes: an error means the pane is gone or could not be asked, true means its
// program ended but the pane is still there, false means it runs. Testing the result itself asks
// whether the pane exists, not whether it is dead.
Result<bool> TmuxHost::PaneDead(const Context& ctx, const Pane& p) {
  auto out = tmux_.Run(ctx, {"display-message", "-p", "-t", p.tmux, kProbe});
  if (!out) return Fail(out.error());
  return Probed(p, TrimSpace(*out));
}

Result<std::string> TmuxHost::Capture(const Context& ctx, const Pane& p, bool with_history) {
  // The check and the capture in one tmux command: pane.read is what the
  // worker runs for every pane on every pass.
  std::vector<std::string> args = {"display-message", "-p", "-t", p.tmux, kProbe, ";",
                                   "capture-pane",    "-p", "-J", "-t", p.tmux};
  // The negative start line reaches back into the history: with history_lines at 500, "-S -500"
  // begins 500 lines above the visible screen.
  if (with_history) {
    args.push_back("-S");
    args.push_back("-" + std::to_string(options_.history_lines));
  }
  auto out = tmux_.Run(ctx, args);
  if (!out) return Fail(out.error());
  // The first line is the probe's answer and the rest is the pane's text. The probe is checked
  // before any text is used, so a pane that merely got the same tmux number is not read out.
  const size_t nl = out->find('\n');
  VELMORA_TRY(Probed(p, std::string_view(*out).substr(0, nl)));
  return TidyCapture(nl == std::string::npos ? std::string_view() : std::string_view(*out).substr(nl + 1));
}

// Not a plain getter: for an agent that does not report, each call captures the screen and may
// move last_text and changed_at. The order of the tests matters, as a dead agent must not answer
// with the last status it reported.
std::string TmuxHost::AgentState(const Context& ctx, Pane& p, bool dead) {
  if (p.agent.empty() || p.released) return "unknown";
  if (dead) return "exited";
  if (p.self_reported) {
    // A prompt typed but not yet taken up keeps the agent busy, whatever
    // it last said about the turn before.
    if (p.prompts_typed > p.reported_prompts) return "busy";
    return p.reported_status;
  }
  auto text = Capture(ctx, p, false);
  const auto now = Clock::now();
  if (text && *text != p.last_text) {
    p.last_text = *text;
    p.changed_at = now;
  }
  // With a settle time of 2 s, a screen that changed 1.5 s ago is busy and one unchanged for 2 s
  // is idle. A failed capture leaves changed_at as it was.
  return now - p.changed_at < options_.settle ? "busy" : "idle";
}

Result<std::vector<std::string>> TmuxHost::AgentArgv(const std::string& kind,
                                                     const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  // A configured command comes first, so it also overrides the scripted agent for "claude" and
  // "codex". The request's arguments are appended after either.
  if (auto it = options_.agents.find(kind); it != options_.agents.end()) {
    argv = it->second;
  } else if ((kind == "claude" || kind == "codex") && !options_.scripted_agent.empty()) {
    argv = {options_.scripted_agent, "--harness", kind};
  } else {
    return Fail("no agent command for kind " + Quote(kind) + "; configure one with --agent " + kind + "=COMMAND");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> TmuxHost::AgentEnv(const Pane& p) const {
  // The agent gets this host's environment whoever started the server, and
  // what it needs to report its status.
  auto env = ProcessEnvironment();
  // These two would describe the tmux that the host itself was started in, not the pane the agent
  // gets.
  env.erase("TMUX");
  env.erase("TMUX_PANE");
  env["TOLVAR_SOCKET"] = options_.socket_path;
  env["TOLVAR_AGENT"] = p.agent;
  env["TOLVAR_KIND"] = p.kind;
  env["TOLVAR_PANE"] = p.id;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    out.push_back("-e");
    // Arg keeps a value that ends in ";" from being read as the end of the tmux command.
    out.push_back(Tmux::Arg(k + "=" + v));
  }
  return out;
}

Result<std::string> TmuxHost::NewSession(const Context& ctx, const std::string& path) {
  // The ID is spent before tmux hears of it: killed at any point after
  // this, the host never hands it out again.
  const std::string id = "p" + std::to_string(++panes_made_);
  VELMORA_TRY(SaveState());
  const std::string base = SessionBase(options_.session_prefix, path);
  // A dying server is given 19 pauses of 50 ms, a little under a second; the next such failure is
  // returned to the caller.
  int dying = 0;
  // Tries the plain name, then "-2" up to "-100". tmux decides what is taken, so sessions of other
  // people on the same server count as well.
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    // The mark goes on in the same tmux command: no pane of this host is
    // ever without it, so a restarted host knows every one of them.
    std::vector<std::string> cmd = {"new-session", "-d", "-s", name, "-c", Tmux::Literal(path), "-x",
                                    std::to_string(options_.width), "-y", std::to_string(options_.height), "-P", "-F",
                                    "#{pane_id}", ";", "set-option", "-p", "-t", "=" + name + ":", "@tolvar",
                                    Tmux::Arg(Mark(id))};
    cmd.insert(cmd.end(), std::begin(kServerOptions), std::end(kServerOptions));
    auto out = tmux_.Run(ctx, cmd);
    if (!out) {
      const std::string& why = out.error().Text();
      if (why.find("duplicate session") != std::string::npos) continue;
      // A server killed a moment ago is still on its way out; the next
      // command starts a new one.
      if (why.find("server exited unexpectedly") != std::string::npos && ++dying < 20 &&
          SleepFor(ctx, std::chrono::milliseconds(50))) {
        // Cancels the loop's increment, so the same name is tried again and no suffix is used up
        // by the wait.
        --n;
        continue;
      }
      return Fail(out.error());
    }
    const std::string tmux_id(TrimSpace(*out));
    if (tmux_id.empty() || tmux_id[0] != '%') return Fail("tmux new-session: unexpected output " + Quote(*out));
    // A pane of ours that tmux numbered the same is from before a restart
    // of its server, and gone.
    std::vector<std::string> stale;
    // Collected first, because Forget erases from panes_ and would break this loop's iterator.
    for (const auto& [other, q] : panes_) {
      if (q->tmux == tmux_id) stale.push_back(other);
    }
    for (const auto& other : stale) Forget(other);
    sessions_.push_back(name);
    auto p = std::make_unique<Pane>();
    p->id = id;
    p->tmux = tmux_id;
    p->worktree = path;
    p->session = name;
    panes_[id] = std::move(p);
    worktrees_[path] = Workspace{path, name, id};
    (void)SaveState();
    return id;
  }
  return Fail("no free session name for " + path);
}

// --- methods ---

TmuxHost::Reply TmuxHost::WorktreeCreate(const json::Value& params, bool open) {
  Params in(params);
  std::string path = in.Str("path", true);
  (void)in.Str("cwd");
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  // A required string is not empty once err() is clear, so the first character exists.
  if (path[0] != '/') return Reply::Err("invalid_params", "path must be absolute: " + Quote(path));
  if (path.find('\0') != std::string::npos) return Reply::Err("invalid_params", "path holds a NUL byte");
  // The cleaned spelling is the key in worktrees_ from here on, so it must be made before the
  // lookup.
  path = CleanPath(path);
  if (!IsDir(path)) return Reply::Err("invalid_params", "not a directory: " + path);

  std::lock_guard<std::mutex> lock(mu_);
  Context ctx = CallContext();
  auto it = worktrees_.find(path);
  if (it != worktrees_.end()) {
    Pane* root = FindPane(it->second.root_pane);
    // This asks whether the root pane is gone. One whose program has ended is still there and
    // keeps its worktree open.
    if (root == nullptr || !PaneDead(ctx, *root)) {
      // Gone from tmux (a person closed it): start over.
      if (root != nullptr) Forget(root->id);
      // Forget may have erased the very entry this iterator stood on, so it must not be used
      // again. If the entry remained, NewSession overwrites it under the same path.
      it = worktrees_.end();
    }
  }
  // Create wants the path to be free and open wants it taken, so open never gets as far as making
  // a session.
  if (it != worktrees_.end() && !open) return Reply::Err("exists", "worktree already exists: " + path);
  if (it == worktrees_.end() && open) return Reply::Err("not_found", "worktree not open: " + path);
  if (it == worktrees_.end()) {
    auto pane = NewSession(ctx, path);
    if (!pane) return Reply::TmuxFailed(pane.error());
    it = worktrees_.find(path);
  }
  const Workspace& ws = it->second;
  const Pane* root = FindPane(ws.root_pane);
  const std::string agent = root != nullptr && !root->released ? root->agent : "";
  return Reply::Ok({{"path", path},
                    {"root_pane", {{"pane_id", ws.root_pane}, {"agent", agent}}},
                    {"workspace", {{"path", path}, {"session", ws.session}, {"root_pane", {{"pane_id", ws.root_pane}}}}}});
}

TmuxHost::Reply TmuxHost::AgentStart(const json::Value& params) {
  Params in(params);
  const std::string pane_id = in.Str("pane_id", true);
  const std::string kind = in.Str("kind", true);
  const std::string name = in.Str("name", true);
  const std::vector<std::string> args = in.StrList("args");
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  if (!ValidName(name)) {
    return Reply::Err("invalid_params", "name must be 1 to 64 letters, digits, '_', '-' or '.': " + Quote(name));
  }
  auto argv = AgentArgv(kind, args);
  if (!argv) return Reply::Err("invalid_params", argv.error().Text());

  std::lock_guard<std::mutex> lock(mu_);
  Context ctx = CallContext();
  auto [p, dead] = Live(ctx, FindPane(pane_id));
  if (p == nullptr) return Reply::NoPane(pane_id);
  // A pane takes a new agent once the old one was released or has ended; a running one is never
  // replaced.
  if (!p->agent.empty() && !p->released && !dead) {
    return Reply::Err("exists", "agent already started in pane " + pane_id + ": " + p->agent);
  }
  // The pane's own name may be used again. A name held by another pane is refused even if the
  // agent there has exited.
  if (auto a = agents_.find(name); a != agents_.end() && a->second != pane_id) {
    return Reply::Err("exists", "agent name already in use: " + name);
  }
  // All changes go into a copy that replaces the pane only after tmux has done its part. If the
  // command fails, the old agent's record stands as it was.
  Pane started = *p;
  started.agent = name;
  started.kind = kind;
  started.released = false;
  started.self_reported = false;
  started.reported_status.clear();
  started.reported_prompts = started.prompts_typed = 0;
  started.last_text.clear();
  started.changed_at = Clock::now();

  // One tmux command clears the history, replaces the program and sets the agent mark. Adopt
  // relies on this: the mark and the program change together even if the host is killed in
  // between.
  std::vector<std::string> cmd = {"clear-history", "-t", p->tmux, ";", "respawn-pane", "-k", "-t", p->tmux,
                                  "-c", Tmux::Literal(p->worktree)};
  for (auto& e : AgentEnv(started)) cmd.push_back(std::move(e));
  // Ends tmux's own options, so an agent argument that starts with "-" reaches the agent.
  cmd.push_back("--");
  for (const auto& a : *argv) cmd.push_back(Tmux::Arg(a));
  for (const char* a : {";", "set-option", "-p", "-t"}) cmd.push_back(a);
  cmd.push_back(p->tmux);
  cmd.push_back("@tolvar-agent");
  cmd.push_back(name);  // a valid name: no ";" to escape
  auto run = tmux_.Run(ctx, cmd);
  if (!run) return Reply::TmuxFailed(run.error());
  if (!p->agent.empty()) agents_.erase(p->agent);
  // Counted only after tmux has started the agent, so a failed start uses up no number.
  started.tolvar_id = "a" + std::to_string(++agents_made_);
  *p = started;
  agents_[name] = pane_id;
  (void)SaveState();
  return Reply::Ok({{"tolvar_id", p->tolvar_id}, {"pane_id", pane_id}, {"name", name}, {"kind", kind}});
}

TmuxHost::Reply TmuxHost::PaneGet(const json::Value& params) {
  Params in(params);
  const std::string pane_id = in.Str("pane_id", true);
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  std::lock_guard<std::mutex> lock(mu_);
  Context ctx = CallContext();
  auto [p, dead] = Live(ctx, FindPane(pane_id));
  if (p == nullptr) return Reply::NoPane(pane_id);
  const std::string status = AgentState(ctx, *p, dead);
  // Status "unknown" covers both a pane without an agent and a released one, whose old name must
  // not show.
  const std::string agent = status == "unknown" ? "" : p->agent;
  return Reply::Ok({{"pane", {{"pane_id", p->id},
                              {"worktree", p->worktree},
                              {"session", p->session},
                              {"agent", agent},
                              {"agent_status", status},
                              {"kind", p->kind},
                              {"dead", dead}}}});
}

TmuxHost::Reply TmuxHost::PaneRead(const json::Value& params) {
  Params in(params);
  const std::string pane_id = in.Str("pane_id", true);
  std::string source = in.Str("source");
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  if (source.empty()) source = "recent";
  if (source != "recent" && source != "visible") {
    return Reply::Err("invalid_params", "source must be \"recent\" or \"visible\": " + Quote(source));
  }
  std::lock_guard<std::mutex> lock(mu_);
  Pane* p = FindPane(pane_id);
  if (p == nullptr) return Reply::NoPane(pane_id);
  // No Live call comes first, because Capture probes the pane itself. A failure therefore drops
  // the pane, as Live would.
  auto text = Capture(CallContext(), *p, source == "recent");
  if (!text) {
    Forget(pane_id);
    return Reply::NoPane(pane_id);
  }
  return Reply::Ok({{"read", {{"source", source}, {"text", *text}}}});
}

namespace {

// send-keys commands that type text: each line literally, a line feed as Enter.
std::vector<std::string> TypeText(const std::string& pane, std::string_view text) {
  // "a\nb\n" becomes four commands: type a, Enter, type b, Enter. Empty lines send Enter alone,
  // and an empty text yields no command at all.
  std::vector<std::string> cmd;
  auto add = [&](std::vector<std::string> one) {
    if (!cmd.empty()) cmd.push_back(";");
    cmd.insert(cmd.end(), one.begin(), one.end());
  };
  size_t start = 0;
  // After a trailing line feed start equals the size, which substr still allows; the rest is then
  // empty and the loop ends.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) add({"send-keys", "-t", pane, "-l", "--", Tmux::Arg(line)});
    if (nl == std::string_view::npos) break;
    add({"send-keys", "-t", pane, "Enter"});
    start = nl + 1;
  }
  return cmd;
}

}  // namespace

TmuxHost::Reply TmuxHost::PaneSendText(const json::Value& params) {
  Params in(params);
  const std::string pane_id = in.Str("pane_id", true);
  // Str with required set would refuse an empty string, which is allowed here, so the type is
  // tested by hand.
  if (in.Get("text") == nullptr || !in.Get("text")->is_string()) in.Note("text must be a string");
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  const std::string text = in.Get("text")->get<std::string>();
  if (text.size() > kMaxText) return Reply::Err("invalid_params", "text is longer than 1 MiB");
  std::lock_guard<std::mutex> lock(mu_);
  Context ctx = CallContext();
  Pane* p = Live(ctx, FindPane(pane_id)).first;
  if (p == nullptr) return Reply::NoPane(pane_id);
  auto cmd = TypeText(p->tmux, text);
  // An empty text succeeds without a send, though the pane has to exist.
  if (cmd.empty()) return Reply::Ok(json::Value::object());
  auto run = tmux_.Run(ctx, cmd);
  if (!run) return Reply::TmuxFailed(run.error());
  return Reply::Ok(json::Value::object());
}

TmuxHost::Reply TmuxHost::PaneSendKeys(const json::Value& params) {
  Params in(params);
  const std::string pane_id = in.Str("pane_id", true);
  if (in.Get("keys") == nullptr) in.Note("keys is required");
  const std::vector<std::string> keys = in.StrList("keys");
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  if (keys.empty()) return Reply::Err("invalid_params", "keys must not be empty");
  if (keys.size() > kMaxKeys) return Reply::Err("invalid_params", "more than 256 keys");
  // All keys are checked before the first is sent, so one unknown key means that none arrives.
  for (const auto& k : keys) {
    if (!KnownKey(k)) return Reply::Err("invalid_params", "unknown key " + Quote(k));
  }
  std::lock_guard<std::mutex> lock(mu_);
  Context ctx = CallContext();
  Pane* p = Live(ctx, FindPane(pane_id)).first;
  if (p == nullptr) return Reply::NoPane(pane_id);
  std::vector<std::string> cmd = {"send-keys", "-t", p->tmux, "--"};
  for (const auto& k : keys) cmd.push_back(Tmux::Arg(k));
  auto run = tmux_.Run(ctx, cmd);
  if (!run) return Reply::TmuxFailed(run.error());
  return Reply::Ok(json::Value::object());
}

TmuxHost::Reply TmuxHost::AgentPrompt(const json::Value& params) {
  Params in(params);
  const std::string target = in.Str("target", true);
  const std::string text = in.Str("text", true);
  Duration wait{};
  // Without a wait object the loop below still runs once, to report the state right after
  // delivery.
  bool waits = false;
  if (const json::Value* w = in.Get("wait")) {
    if (!w->is_object()) {
      in.Note("wait must be an object");
    } else {
      Params wp(*w);
      auto until = wp.StrList("until");
      if (!wp.err().empty()) in.Note("wait." + wp.err());
      if (std::find(until.begin(), until.end(), "idle") == until.end()) in.Note("wait.until must hold \"idle\"");
      const json::Value* ms = wp.Get("timeout_ms");
      if (ms == nullptr || !ms->is_number_integer() || ms->get<int64_t>() < 0) {
        in.Note("wait.timeout_ms must be a non-negative integer");
      } else {
        wait = std::min<Duration>(std::chrono::milliseconds(ms->get<int64_t>()), options_.max_wait);
        waits = true;
      }
    }
  }
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  if (text.size() > kMaxText) return Reply::Err("invalid_params", "text is longer than 1 MiB");

  std::string pane_id;
  {
    // The lock covers the delivery and is let go before the wait, so that other requests, status
    // reports among them, get through meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    Context ctx = CallContext();
    auto [p, dead] = Live(ctx, FindTarget(target));
    if (p == nullptr) return Reply::NoAgent(target);
    if (p->agent.empty() || p->released || dead) {
      return Reply::Err("not_attached", "no agent attached to pane " + p->id);
    }
    std::vector<std::string> cmd;
    if (text.find('\n') == std::string::npos) {
      // Text and Enter travel in one tmux command, and "-l" keeps a prompt such as "Enter" from
      // being taken for a key.
      cmd = {"send-keys", "-t", p->tmux, "-l", "--", Tmux::Arg(text), ";", "send-keys", "-t", p->tmux, "Enter"};
    } else {
      // Several lines go in as one paste, the way a terminal hands pasted
      // text to a program that asked for it; Enter then submits the whole.
      const std::string buffer = "tolvar-" + std::to_string(++next_buffer_);
      // The text goes in on standard input, not as an argument. The paste that follows deletes the
      // buffer through "-d".
      auto loaded = tmux_.Run(ctx, {"load-buffer", "-b", buffer, "-"}, text);
      if (!loaded) return Reply::TmuxFailed(loaded.error());
      cmd = {"paste-buffer", "-p", "-d", "-b", buffer, "-t", p->tmux, ";", "send-keys", "-t", p->tmux, "Enter"};
    }
    auto run = tmux_.Run(ctx, cmd);
    if (!run) return Reply::TmuxFailed(run.error());
    // Until the agent reports this many prompts it counts as busy, so an "idle" left over from the
    // turn before does not end the wait. For an agent read from its screen, the new changed_at
    // does the same for the settle time.
    ++p->prompts_typed;
    p->changed_at = Clock::now();
    pane_id = p->id;
  }

  std::string status = "busy";
  const Deadline until = Clock::now() + wait;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Looked up again by ID in each round, because the pane may have been closed while the lock
      // was free.
      Pane* p = FindPane(pane_id);
      if (p == nullptr) {
        status = "unknown";
        break;
      }
      Context ctx = CallContext();
      auto dead = PaneDead(ctx, *p);
      // A pane that cannot be probed counts as dead, so an attached agent shows as "exited" and
      // the wait ends.
      status = AgentState(ctx, *p, dead.value_or(true));
    }
    if (!waits || status != "busy" || Clock::now() >= until) break;
    // Sleeps no further than the deadline: with 100 ms left it sleeps 100, not 250. A sleep that
    // is cut short ends the wait with the last status seen.
    if (!SleepFor(server_.context(), std::min<Duration>(kWaitPoll, until - Clock::now()))) break;
  }
  // The text was sent in each case that gets here; a wait that ran out shows only as the status
  // "busy".
  return Reply::Ok({{"delivered", true}, {"status", status}});
}

TmuxHost::Reply TmuxHost::AgentGet(const json::Value& params) {
  Params in(params);
  const std::string target = in.Str("target", true);
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  std::lock_guard<std::mutex> lock(mu_);
  Context ctx = CallContext();
  auto [p, dead] = Live(ctx, FindTarget(target));
  if (p == nullptr) return Reply::NoAgent(target);
  const std::string status = AgentState(ctx, *p, dead);
  // The target may be a pane ID, so a pane without an agent answers too, with an empty name and
  // the status "unknown".
  return Reply::Ok({{"name", status == "unknown" ? "" : p->agent},
                    {"pane_id", p->id},
                    {"worktree", p->worktree},
                    {"kind", p->kind},
                    {"tolvar_id", p->tolvar_id},
                    {"status", status}});
}

TmuxHost::Reply TmuxHost::PaneRelease(const json::Value& params) {
  Params in(params);
  const std::string pane_id = in.Str("pane_id", true);
  (void)in.Str("source");
  (void)in.Str("agent");
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  std::lock_guard<std::mutex> lock(mu_);
  Context ctx = CallContext();
  Pane* p = Live(ctx, FindPane(pane_id)).first;
  if (p == nullptr) return Reply::NoPane(pane_id);
  // A pane with no agent, or one already released, needs nothing and still gets an Ok. Clearing
  // the mark together with the respawn matches what Adopt expects of a released pane: an empty
  // agent mark.
  if (!p->agent.empty() && !p->released) {
    // The pane goes back to a shell; the agent's work lives on in git.
    auto run = tmux_.Run(ctx, {"respawn-pane", "-k", "-t", p->tmux, "-c", Tmux::Literal(p->worktree), ";",
                               "set-option", "-p", "-u", "-t", p->tmux, "@tolvar-agent"});
    if (!run) return Reply::TmuxFailed(run.error());
    agents_.erase(p->agent);
    p->released = true;
    (void)SaveState();
  }
  return Reply::Ok(json::Value::object());
}

TmuxHost::Reply TmuxHost::PaneClose(const json::Value& params) {
  Params in(params);
  const std::string pane_id = in.Str("pane_id", true);
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  std::lock_guard<std::mutex> lock(mu_);
  Pane* p = FindPane(pane_id);
  if (p == nullptr) return Reply::NoPane(pane_id);
  // A pane that is already gone from tmux is as closed as it gets; what
  // tmux now numbers the same is another's, and stays.
  Context ctx = CallContext();
  // The test asks whether the pane exists and is still this host's, so one whose program has ended
  // is killed as well.
  if (PaneDead(ctx, *p)) (void)tmux_.Run(ctx, {"kill-pane", "-t", p->tmux});
  Forget(pane_id);
  return Reply::Ok(json::Value::object());
}

TmuxHost::Reply TmuxHost::ReportStatus(const json::Value& params) {
  Params in(params);
  const std::string agent = in.Str("agent", true);
  const std::string status = in.Str("status", true);
  // A report without a count stands for 0, so after a typed prompt such an agent stays busy
  // whatever status it sends.
  uint64_t prompts = 0;
  if (const json::Value* n = in.Get("prompts")) {
    if (!n->is_number_unsigned()) {
      in.Note("prompts must be a non-negative integer");
    } else {
      prompts = n->get<uint64_t>();
    }
  }
  if (!in.err().empty()) return Reply::Err("invalid_params", in.err());
  if (status.size() > 32 || !ValidName(status)) return Reply::Err("invalid_params", "status must be a plain word");
  std::lock_guard<std::mutex> lock(mu_);
  Pane* p = FindTarget(agent);
  // FindTarget also accepts pane IDs, but a report must come under the agent's own name. tmux is
  // not asked here, which keeps frequent reports cheap.
  if (p == nullptr || p->agent != agent || p->released) return Reply::NoAgent(agent);
  p->self_reported = true;
  // Lowercased so that "Idle" and "BUSY" compare equal to the words the prompt loop and its
  // callers look for.
  p->reported_status = AsciiLower(status);
  p->reported_prompts = prompts;
  return Reply::Ok(json::Value::object());
}

}  // namespace velmora::tmuxhost
