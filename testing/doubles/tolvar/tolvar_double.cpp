/*
 * Plays the agent host in memory: it parses each request, applies any fault set for its method,
 * acts on a table of panes, worktrees and agents, and writes the reply. Serve runs per request and
 * calls Handle, which sends control methods to Control and the others to Dispatch. The tables,
 * scripts, faults and request log are shared between serving threads and the test under mu_, which
 * is released for sleeps, socket writes and the log callback. Pane behaviour comes from a script
 * copied into the pane when it is created, and timed states such as attaching or busy are worked
 * out from the clock when asked for.
 */
#include "testing/doubles/tolvar/tolvar_double.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/tolvar/methods.h"

namespace velmora::testing {

// The %s is filled in by Replace with the worktree path, not by printf. That row has no right
// border, so a path of any length fits.
const char* const kClaudeTrustDialog =
    "╭──────────────────────────────────────────────────────────╮\n"
    "│ Accessing workspace:                                     │\n"
    "│                                                          │\n"
    "│ %s\n"
    "│                                                          │\n"
    "│ Do you trust the files in this folder?                   │\n"
    "│                                                          │\n"
    "│ ❯ 1. Yes, proceed (Yes, I trust this folder)             │\n"
    "│   2. No, exit                                            │\n"
    "╰──────────────────────────────────────────────────────────╯\n";

// Shown as long as the pane's script asks for it; text or keys sent to the pane do not dismiss it.
const char* const kPermissionDialog =
    "Permission required\n"
    "  The agent wants to run: rm -rf build\n"
    "  1. Allow once   2. Allow always   3. Deny\n";

namespace {

using tolvar::kReplyWriteWindow;
// How often Serve looks again whether a prompted agent is still busy.
constexpr auto kPoll = std::chrono::milliseconds(10);
// The pause between the single bytes of an endless reply.
constexpr auto kTrickle = std::chrono::milliseconds(50);
constexpr const char* kControlPrefix = "_double.";

// A missing key, a value of another type and an empty string all give "". Callers that must tell
// them apart use Has first.
std::string Str(const json::Value& params, const char* key) {
  if (!params.is_object()) return "";
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// An explicit null counts as absent.
bool Has(const json::Value& params, const char* key) {
  return params.is_object() && params.contains(key) && !params.at(key).is_null();
}

// A number with a fraction part, even 5.0, is not an integer to the JSON library and gives the
// fallback.
int64_t Int(const json::Value& params, const char* key, int64_t fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return fallback;
  return it->get<int64_t>();
}

bool Bool(const json::Value& params, const char* key, bool fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

Duration Millis(int64_t ms) { return std::chrono::milliseconds(ms); }
int64_t ToMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Counts bytes, and the dots come on top of max: 250 bytes with a max of 200 become 203.
std::string Truncate(std::string s, size_t max) {
  if (s.size() > max) {
    s.resize(max);
    s += "...";
  }
  return s;
}

// Replaces the first occurrence only, so a token inside the inserted text is left alone.
std::string Replace(std::string text, std::string_view token, std::string_view with) {
  if (auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), with);
  return text;
}

}  // namespace

// What the serving thread does with a request once it is handled.
struct TolvarDouble::Answer {
  // kReply writes text once, kHangUp writes nothing, and kEndless writes text and then goes on
  // with filler until the client leaves or the context ends.
  enum class Kind { kReply, kHangUp, kEndless };
  Kind kind = Kind::kReply;
  std::string text;       // the reply, or the start of an endless one
  std::string wait_pane;  // agent.prompt with wait: answer once the agent is idle
  // Read only when wait_pane is set.
  Deadline wait_until{};
  // How long the connection is held after a kReply has been written.
  Duration linger{};
};

using tolvar::ErrorReply;
using tolvar::ResultReply;

Result<std::unique_ptr<TolvarDouble>> TolvarDouble::Start(const std::string& path) {
  std::unique_ptr<TolvarDouble> d(new TolvarDouble());
  VELMORA_TRY(d->server_.ListenUnix(path, d->Handler()));
  return d;
}

Result<std::unique_ptr<TolvarDouble>> TolvarDouble::StartTCP() {
  std::unique_ptr<TolvarDouble> d(new TolvarDouble());
  VELMORA_TRY(d->server_.ListenLoopback(d->Handler()));
  return d;
}

tolvar::RequestHandler TolvarDouble::Handler() {
  // The handler keeps a bare this, so the object must stay at one address while the server runs.
  // Start returns it in a unique_ptr, which can be moved without moving the object.
  return [this](const Context& ctx, Conn& conn, const std::string& raw) { Serve(ctx, conn, raw); };
}

// Stops the server before the members its handler uses are destroyed.
TolvarDouble::~TolvarDouble() { Stop(); }

void TolvarDouble::Stop() { server_.Stop(); }

// Waits here and not in Dispatch, because Dispatch runs under mu_: other requests can then change
// the pane, and so end the wait.
void TolvarDouble::Serve(const Context& ctx, Conn& conn, const std::string& raw) {
  Answer a = Handle(ctx, raw);
  if (!a.wait_pane.empty()) {
    // Ends when the agent is no longer busy, at the deadline or with the context, and the reply
    // prepared earlier is sent in each case. With an agent busy for 300 ms and a timeout of 100
    // ms, the client hears "delivered" after about 100 ms.
    while (Clock::now() < a.wait_until && Busy(a.wait_pane)) {
      if (!SleepFor(ctx, kPoll)) break;
    }
  }
  // Set after the wait, so that waiting does not use up the time for writing.
  conn.SetDeadline(Clock::now() + kReplyWriteWindow);
  switch (a.kind) {
    case Answer::Kind::kReply:
      if (conn.WriteAll(a.text) && a.linger > Duration::zero()) (void)SleepFor(ctx, a.linger);
      break;
    case Answer::Kind::kHangUp:
      break;
    case Answer::Kind::kEndless:
      if (conn.WriteAll(a.text)) {
        // The deadline is renewed for each byte, so the reply can outlast one write window. A
        // failed write, as when the client has gone, or the end of the context stops it.
        while (SleepFor(ctx, kTrickle)) {
          conn.SetDeadline(Clock::now() + kReplyWriteWindow);
          if (!conn.WriteAll("x")) break;
        }
      }
      break;
  }
}

// Works in a fixed order: parse, control methods, record, fault, dispatch. mu_ is taken separately
// for each step that needs it, so a delay fault holds up its own request and not the others.
TolvarDouble::Answer TolvarDouble::Handle(const Context& ctx, const std::string& raw) {
  Answer a;
  auto parsed = tolvar::ParseRequest(raw);
  if (!parsed) {
    // No id could be read, so the error carries an empty JSON string in its place.
    a.text = ErrorReply("\"\"", "bad_request", parsed.error().Text());
    return a;
  }
  std::string id_json = parsed->id_json;
  const std::string method = parsed->method;
  const json::Value params = parsed->params;

  // Leaves before the recording and the fault lookup, so control calls do not show up among the
  // requests a test inspects and still work while faults are set.
  if (method.rfind(kControlPrefix, 0) == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    return Control(id_json, method, params);
  }

  std::optional<TolvarFault> fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(TolvarRequest{method, params, raw});
    if (auto it = faults_.find(method); it != faults_.end()) {
      // Copied, since the entry may be erased on the next line and the fault is used after the
      // lock is released.
      fault = it->second;
      // With times 2 the first request leaves 1, and the second reaches 0 and removes the entry
      // but still gets its copy. Zero or a negative count is not touched and lasts until cleared.
      if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
  }
  LogLine(method + " " + Truncate(json::Encode(params), 200));

  // The first setting that applies wins, in the order below. Those that return here skip Dispatch,
  // so the request is recorded but changes no pane; numeric_id and huge_bytes let it take effect
  // and spoil only the reply.
  if (fault) {
    a.linger = fault->linger;
    // The delay comes first and combines with whichever fault follows. If the context ends during
    // it, nothing is written.
    if (fault->delay > Duration::zero() && !SleepFor(ctx, fault->delay)) {
      a.kind = Answer::Kind::kHangUp;
      return a;
    }
    if (fault->reply) {
      a.text = *fault->reply;
      return a;
    }
    if (fault->hang_up) {
      a.kind = Answer::Kind::kHangUp;
      return a;
    }
    if (fault->garbage) {
      a.text = "this is not json\n";
      return a;
    }
    if (fault->endless) {
      a.kind = Answer::Kind::kEndless;
      // The string and both objects stay open, so the filler Serve adds never completes the JSON.
      a.text = "{\"id\":" + id_json + ",\"result\":{\"text\":\"";
      return a;
    }
    if (!fault->refuse.empty()) {
      a.text = ErrorReply(id_json, "refused", fault->refuse);
      return a;
    }
    if (fault->numeric_id) {
      // A string id of digits becomes that number; anything else 1.
      const std::string quoted = id_json;
      id_json = "1";
      // The size test keeps an empty id at 1: all_of is true for an empty range and would leave no
      // id at all.
      if (quoted.size() > 2 && quoted.front() == '"' && quoted.back() == '"') {
        const std::string s = quoted.substr(1, quoted.size() - 2);
        if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) id_json = s;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Dispatch returns a new Answer, so the linger of the fault is carried across.
    Duration linger = a.linger;
    a = Dispatch(id_json, method, params);
    a.linger = linger;
  }
  // Replaces the text after Dispatch has run, so the effects of the request and any wait for the
  // agent remain.
  if (fault && fault->huge_bytes > 0) {
    a.text = ResultReply(id_json, json::Value{{"text", std::string(fault->huge_bytes, 'x')}});
  }
  return a;
}

// Numbers panes p1, p2 and so on, so a test can script a pane before it exists. A script waiting
// under the new id is used once and removed; otherwise the pane gets a copy of the default, which
// later changes to the default do not reach. The caller holds mu_.
std::string TolvarDouble::NewPane(const std::string& worktree) {
  std::string id = "p" + std::to_string(++next_pane_);
  TolvarPane& p = panes_[id];
  p.pane_id = id;
  p.worktree = worktree;
  if (auto it = pending_scripts_.find(id); it != pending_scripts_.end()) {
    p.script = it->second;
    pending_scripts_.erase(it);
  } else {
    p.script = default_script_;
  }
  return id;
}

// A closed pane counts as missing here, though its record stays in panes_ for inspection. The
// caller holds mu_ for as long as it uses the pointer.
TolvarPane* TolvarDouble::FindPane(const std::string& pane_id) {
  auto it = panes_.find(pane_id);
  if (it == panes_.end() || it->second.closed) return nullptr;
  return &it->second;
}

// Agent names are tried before pane ids, so a name that equals some pane id wins.
TolvarPane* TolvarDouble::FindTarget(const std::string& target) {
  if (auto it = agents_.find(target); it != agents_.end()) return FindPane(it->second);
  return FindPane(target);
}

// Gives the name and status a client may see, computed at the moment of the call. With an attach
// delay of 200 ms, an agent started 100 ms ago is still {"", "unknown"}; from 200 ms on its name
// appears. A running busy period hides the scripted status.
std::pair<std::string, std::string> TolvarDouble::AgentView(const TolvarPane& p) const {
  const auto now = Clock::now();
  if (!p.started || p.released || now < p.started_at + p.script.attach_delay) {
    return {"", "unknown"};
  }
  if (now < p.busy_until) return {p.agent_name, "busy"};
  return {p.agent_name, p.script.agent_status};
}

// Locks mu_ itself, unlike AgentView, so it must not be called from code that already holds it. A
// scripted status of "busy" counts too and has no end of its own, so a waiting prompt then runs to
// its deadline unless the status changes.
bool TolvarDouble::Busy(const std::string& pane_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = panes_.find(pane_id);
  if (it == panes_.end() || it->second.closed) return false;
  return AgentView(it->second).second == "busy";
}

// Built anew on each read, so the trust dialog vanishes from the text once it is answered.
std::string TolvarDouble::PaneText(const TolvarPane& p) const {
  std::string text = p.script.text;
  if (p.trust_pending) text += Replace(kClaudeTrustDialog, "%s", p.worktree);
  if (p.script.permission_dialog) text += kPermissionDialog;
  return text;
}

// "agent" is what clients see now and is empty before attaching or after release, while
// "agent_name" keeps the name given at the last start.
json::Value TolvarDouble::PaneJSON(const TolvarPane& p) const {
  auto [agent, status] = AgentView(p);
  json::Value prompts = json::Value::array();
  for (const auto& t : p.prompts) prompts.push_back(t);
  json::Value sent = json::Value::array();
  for (const auto& t : p.sent_text) sent.push_back(t);
  json::Value keys = json::Value::array();
  for (const auto& k : p.sent_keys) keys.push_back(k);
  return json::Value{{"pane_id", p.pane_id},      {"worktree", p.worktree},
                     {"agent", agent},            {"agent_status", status},
                     {"agent_name", p.agent_name}, {"kind", p.kind},
                     {"started", p.started},      {"released", p.released},
                     {"closed", p.closed},        {"trust_pending", p.trust_pending},
                     {"prompts", prompts},        {"sent_text", sent},
                     {"sent_keys", keys},         {"text", PaneText(p)}};
}

TolvarDouble::Answer TolvarDouble::Dispatch(const std::string& id_json, const std::string& method,
                                            const json::Value& params) {
  // Runs under mu_. The helpers fill this answer and return a copy, so fields such as wait_pane
  // have to be set before ok is called.
  Answer a;
  auto fail = [&](const std::string& code, const std::string& message) {
    a.text = ErrorReply(id_json, code, message);
    return a;
  };
  auto ok = [&](const json::Value& result) {
    a.text = ResultReply(id_json, result);
    return a;
  };
  auto no_pane = [&](const std::string& id) { return fail("not_found", "pane not found: " + id); };

  if (method == tolvar::kPing) {
    json::Value result = {{"version", version_}};
    // Left out of the reply when unset, rather than sent as null.
    if (protocol_) result["protocol"] = *protocol_;
    return ok(result);
  }
  if (method == tolvar::kWorktreeCreate || method == tolvar::kWorktreeOpen) {
    const std::string path = Str(params, "path");
    if (path.empty()) return fail("invalid_params", "missing path");
    auto it = worktrees_.find(path);
    if (method == tolvar::kWorktreeCreate) {
      if (it != worktrees_.end()) return fail("exists", "worktree already exists");
      it = worktrees_.emplace(path, NewPane(path)).first;
    } else {
      if (it == worktrees_.end()) return fail("not_found", "worktree not found: " + path);
      // Opening a worktree whose root pane was closed gives it a new pane under a new id and
      // updates the table.
      if (FindPane(it->second) == nullptr) it->second = NewPane(path);
    }
    // The pane exists on both paths above, so the index operator does not insert an empty one.
    const TolvarPane& root = panes_[it->second];
    return ok({{"path", path},
               {"root_pane", {{"pane_id", root.pane_id}, {"agent", AgentView(root).first}}},
               {"workspace", {{"path", path}, {"root_pane", {{"pane_id", root.pane_id}}}}}});
  }

  // Missing for methods without a pane. Where one is needed, "" finds no pane and ends as
  // not_found.
  const std::string pane_id = Str(params, "pane_id");
  if (method == tolvar::kAgentStart) {
    TolvarPane* p = FindPane(pane_id);
    if (p == nullptr) return no_pane(pane_id);
    // Counts refused and failed starts too, so a test can check retries.
    ++p->start_attempts;
    // Comes before the checks on state and name. A value of 2 refuses two starts and lets the
    // third go on.
    if (p->script.refuse_start > 0) {
      --p->script.refuse_start;
      return fail("unavailable", p->script.refuse_start_message);
    }
    // A released pane may be started again; the start below clears the released mark.
    if (p->started && !p->released) return fail("exists", "agent already started");
    const std::string name = Str(params, "name");
    if (name.empty()) return fail("invalid_params", "missing name");
    p->started = true;
    p->released = false;
    p->agent_name = name;
    p->kind = Str(params, "kind");
    p->tolvar_id = "a" + std::to_string(++next_agent_);
    p->started_at = Clock::now();
    // Taken from the script at the start, so changing trust_dialog later affects the next start,
    // not this agent.
    p->trust_pending = p->script.trust_dialog;
    // If the name was in use on another pane, it now leads to this one.
    agents_[name] = p->pane_id;
    json::Value result = {{"tolvar_id", p->tolvar_id}, {"pane_id", p->pane_id}};
    if (!p->script.session_file.empty()) result["session_file"] = p->script.session_file;
    return ok(result);
  }
  if (method == tolvar::kPaneGet) {
    TolvarPane* p = FindPane(pane_id);
    if (p == nullptr) return no_pane(pane_id);
    auto [agent, status] = AgentView(*p);
    return ok({{"pane", {{"pane_id", p->pane_id}, {"worktree", p->worktree}, {"agent", agent}, {"agent_status", status}}}});
  }
  if (method == tolvar::kPaneRead) {
    TolvarPane* p = FindPane(pane_id);
    if (p == nullptr) return no_pane(pane_id);
    if (!p->script.read_error.empty()) return fail("unavailable", p->script.read_error);
    std::string source = Str(params, "source");
    // The source is echoed back and does not change which text is returned.
    if (source.empty()) source = "recent";
    return ok({{"read", {{"source", source}, {"text", PaneText(*p)}}}});
  }
  if (method == tolvar::kPaneSendText) {
    TolvarPane* p = FindPane(pane_id);
    if (p == nullptr) return no_pane(pane_id);
    // Checked here because Str would turn a missing text into "". An empty string is valid and is
    // recorded.
    if (!Has(params, "text") || !params.at("text").is_string()) {
      return fail("invalid_params", "text must be a string");
    }
    const std::string text = params.at("text").get<std::string>();
    p->sent_text.push_back(text);
    // Only the exact text "1\n" accepts the dialog. A "1" without the newline is recorded but
    // leaves the dialog open.
    if (p->trust_pending && text == "1\n") {
      p->trust_pending = false;
      p->trust_answered = true;
    }
    return ok(json::Value::object());
  }
  if (method == tolvar::kPaneSendKeys) {
    TolvarPane* p = FindPane(pane_id);
    if (p == nullptr) return no_pane(pane_id);
    // Collected first, so a bad entry fails the request before anything is recorded. Each call
    // adds one list, which keeps separate calls apart.
    std::vector<std::string> keys;
    if (Has(params, "keys") && params.at("keys").is_array()) {
      for (const auto& k : params.at("keys")) {
        if (!k.is_string()) return fail("invalid_params", "keys must be strings");
        keys.push_back(k.get<std::string>());
      }
    } else {
      return fail("invalid_params", "keys must be an array");
    }
    p->sent_keys.push_back(std::move(keys));
    return ok(json::Value::object());
  }
  if (method == tolvar::kAgentPrompt) {
    const std::string target = Str(params, "target");
    TolvarPane* p = FindTarget(target);
    if (p == nullptr) return fail("not_found", "agent not found: " + target);
    // Counted before the checks, so prompts sent too early or refused show up as attempts but not
    // in prompts.
    ++p->prompt_attempts;
    if (AgentView(*p).first.empty()) {
      return fail("not_attached", "no agent attached to pane " + p->pane_id);
    }
    // Reached only with an attached agent, so a prompt sent too early does not use up a refusal.
    if (p->script.refuse_prompts > 0) {
      --p->script.refuse_prompts;
      return fail("unavailable", p->script.refuse_prompt_message);
    }
    p->prompts.push_back(Str(params, "text"));
    p->prompt_params.push_back(params);
    if (p->script.busy_after_prompt > Duration::zero()) {
      p->busy_until = Clock::now() + p->script.busy_after_prompt;
    }
    // The prompt is already recorded; this only asks Serve to hold back the reply. Without
    // timeout_ms the deadline is now, so there is no wait.
    if (Has(params, "wait") && params.at("wait").is_object()) {
      const json::Value& wait = params.at("wait");
      a.wait_pane = p->pane_id;
      a.wait_until = Clock::now() + Millis(Int(wait, "timeout_ms", 0));
    }
    return ok({{"delivered", true}});
  }
  if (method == tolvar::kAgentGet) {
    const std::string target = Str(params, "target");
    TolvarPane* p = FindTarget(target);
    if (p == nullptr) return fail("not_found", "agent not found: " + target);
    auto [agent, status] = AgentView(*p);
    return ok({{"name", agent}, {"pane_id", p->pane_id}, {"status", status}});
  }
  if (method == tolvar::kPaneReleaseAgent) {
    TolvarPane* p = FindPane(pane_id);
    if (p == nullptr) return no_pane(pane_id);
    p->released = true;
    p->release_params = params;
    // The name no longer finds the agent, but the pane stays open under its id. For a pane that
    // was never started the name is empty, and agent.start refuses empty names, so nothing is
    // removed.
    agents_.erase(p->agent_name);
    return ok(json::Value::object());
  }
  if (method == tolvar::kPaneClose) {
    TolvarPane* p = FindPane(pane_id);
    if (p == nullptr) return no_pane(pane_id);
    // The record and the worktree entry stay; opening the worktree again sees the closed pane and
    // replaces it.
    p->closed = true;
    agents_.erase(p->agent_name);
    return ok(json::Value::object());
  }
  return fail("unknown_method", "unknown method: " + method);
}

namespace {

// Changes only the settings named in params, using the current values as fallbacks, so repeated
// calls add up. The strings are guarded by Has so that "" can clear one, such as read_error.
void ApplyScript(const json::Value& params, TolvarPaneScript& s) {
  s.attach_delay = Millis(Int(params, "attach_delay_ms", ToMillis(s.attach_delay)));
  s.refuse_start = static_cast<int>(Int(params, "refuse_start", s.refuse_start));
  if (Has(params, "refuse_start_message")) s.refuse_start_message = Str(params, "refuse_start_message");
  s.trust_dialog = Bool(params, "trust_dialog", s.trust_dialog);
  s.permission_dialog = Bool(params, "permission_dialog", s.permission_dialog);
  s.refuse_prompts = static_cast<int>(Int(params, "refuse_prompts", s.refuse_prompts));
  if (Has(params, "refuse_prompt_message")) {
    s.refuse_prompt_message = Str(params, "refuse_prompt_message");
  }
  if (Has(params, "agent_status")) s.agent_status = Str(params, "agent_status");
  s.busy_after_prompt = Millis(Int(params, "busy_after_prompt_ms", ToMillis(s.busy_after_prompt)));
  if (Has(params, "text")) s.text = Str(params, "text");
  if (Has(params, "session_file")) s.session_file = Str(params, "session_file");
  if (Has(params, "read_error")) s.read_error = Str(params, "read_error");
}

// Starts from an empty fault, so unlike ApplyScript it keeps nothing from an earlier call. Without
// times the fault lasts until cleared.
TolvarFault FaultFromJSON(const json::Value& params) {
  TolvarFault f;
  f.refuse = Str(params, "refuse");
  f.delay = Millis(Int(params, "delay_ms", 0));
  f.hang_up = Bool(params, "hang_up", false);
  f.garbage = Bool(params, "garbage", false);
  // Clamped before the cast, since a negative number would become an enormous size.
  f.huge_bytes = static_cast<size_t>(std::max<int64_t>(0, Int(params, "huge_bytes", 0)));
  f.endless = Bool(params, "endless", false);
  f.numeric_id = Bool(params, "numeric_id", false);
  // Set only if given, because an empty reply is a fault of its own: it writes nothing and skips
  // the later faults.
  if (Has(params, "reply")) f.reply = Str(params, "reply");
  f.linger = Millis(Int(params, "linger_ms", 0));
  f.times = static_cast<int>(Int(params, "times", -1));
  return f;
}

}  // namespace

// Control methods, for tests and demos in another process. Called under mu_.
TolvarDouble::Answer TolvarDouble::Control(const std::string& id_json, const std::string& method,
                                           const json::Value& params) {
  Answer a;
  auto fail = [&](const std::string& message) {
    a.text = ErrorReply(id_json, "invalid_params", message);
    return a;
  };
  auto ok = [&](const json::Value& result) {
    a.text = ResultReply(id_json, result);
    return a;
  };
  const std::string pane_id = Str(params, "pane_id");

  if (method == "_double.requests") {
    json::Value list = json::Value::array();
    for (const auto& r : requests_) {
      list.push_back({{"method", r.method}, {"params", r.params}, {"raw", r.raw}});
    }
    return ok({{"requests", list}});
  }
  if (method == "_double.clear_requests") {
    requests_.clear();
    return ok(json::Value::object());
  }
  if (method == "_double.state") {
    json::Value panes = json::Value::array();
    // Closed panes are listed as well, marked by their closed field.
    for (const auto& [id, p] : panes_) panes.push_back(PaneJSON(p));
    json::Value worktrees = json::Value::object();
    for (const auto& [path, pane] : worktrees_) worktrees[path] = pane;
    return ok({{"panes", panes}, {"worktrees", worktrees}});
  }
  // Without pane_id this changes the default for panes still to come. A known pane changes in
  // place. An unknown id such as p3 gets a script kept until NewPane creates it, starting from the
  // default as it is now; a second call for the same id builds on the first.
  if (method == "_double.script") {
    if (pane_id.empty()) {
      ApplyScript(params, default_script_);
    } else if (auto it = panes_.find(pane_id); it != panes_.end()) {
      ApplyScript(params, it->second.script);
    } else {
      auto [pit, fresh] = pending_scripts_.try_emplace(pane_id, default_script_);
      ApplyScript(params, pit->second);
    }
    return ok(json::Value::object());
  }
  // Unlike the script method, these need a pane that exists and report an error otherwise.
  if (method == "_double.set_pane_text" || method == "_double.set_agent_status") {
    auto it = panes_.find(pane_id);
    if (it == panes_.end()) return fail("pane not found: " + pane_id);
    if (method == "_double.set_pane_text") {
      it->second.script.text = Str(params, "text");
    } else {
      it->second.script.agent_status = Str(params, "status");
      // Ends a busy period, which would otherwise hide the new status. A prompt waiting on this
      // pane is then answered, unless the new status is "busy" itself.
      it->second.busy_until = Deadline{};
    }
    return ok(json::Value::object());
  }
  if (method == "_double.fault") {
    const std::string target = Str(params, "method");
    if (target.empty()) return fail("missing method");
    // Replaces an earlier fault for the method together with its remaining count.
    faults_[target] = FaultFromJSON(params);
    return ok(json::Value::object());
  }
  if (method == "_double.clear_faults") {
    faults_.clear();
    return ok(json::Value::object());
  }
  if (method == "_double.set_protocol") {
    // A missing or null protocol removes it from the ping reply, while a missing version leaves
    // the current one.
    if (Has(params, "protocol")) {
      protocol_ = params.at("protocol");
    } else {
      protocol_.reset();
    }
    if (Has(params, "version")) version_ = Str(params, "version");
    return ok(json::Value::object());
  }
  return fail("unknown control method: " + method);
}

// Copies the callback under the lock and calls it after release, so the callback may call back
// into this object and a slow one does not hold up other threads. Must be called without mu_ held.
void TolvarDouble::LogLine(std::string_view line) const {
  std::function<void(std::string_view)> log;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log = log_;
  }
  if (log) log(line);
}

void TolvarDouble::SetLog(std::function<void(std::string_view)> log) {
  std::lock_guard<std::mutex> lock(mu_);
  log_ = std::move(log);
}

// The value may be JSON of any type, and nullopt makes ping leave the field out.
void TolvarDouble::SetProtocol(std::optional<json::Value> protocol, std::string version) {
  std::lock_guard<std::mutex> lock(mu_);
  protocol_ = std::move(protocol);
  version_ = std::move(version);
}

void TolvarDouble::SetFault(std::string_view method, TolvarFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[std::string(method)] = std::move(fault);
}

void TolvarDouble::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

// Panes that exist and scripts already waiting for a pane keep what they have.
void TolvarDouble::SetDefaultScript(TolvarPaneScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  default_script_ = std::move(script);
}

// Replaces the whole script, unlike the two setters below, which change one field and, for a pane
// not yet created, start from the default.
void TolvarDouble::SetPaneScript(const std::string& pane_id, TolvarPaneScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = panes_.find(pane_id); it != panes_.end()) {
    it->second.script = std::move(script);
  } else {
    pending_scripts_[pane_id] = std::move(script);
  }
}

void TolvarDouble::SetPaneText(const std::string& pane_id, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = panes_.find(pane_id); it != panes_.end()) {
    it->second.script.text = std::move(text);
  } else {
    auto [pit, fresh] = pending_scripts_.try_emplace(pane_id, default_script_);
    pit->second.text = std::move(text);
  }
}

// Clears busy_until on an existing pane for the same reason as the control method.
void TolvarDouble::SetAgentStatus(const std::string& pane_id, std::string status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = panes_.find(pane_id); it != panes_.end()) {
    it->second.script.agent_status = std::move(status);
    it->second.busy_until = Deadline{};
  } else {
    auto [pit, fresh] = pending_scripts_.try_emplace(pane_id, default_script_);
    pit->second.agent_status = std::move(status);
  }
}

// Acts as if the host had lost its panes and worktrees. Numbering starts over, so the next pane is
// p1 again, whereas agent ids go on counting. Faults, recorded requests and scripts, including
// those waiting for an id, are kept.
void TolvarDouble::LosePanes() {
  std::lock_guard<std::mutex> lock(mu_);
  worktrees_.clear();
  panes_.clear();
  agents_.clear();
  next_pane_ = 0;
}

// Returns a copy, so the caller can read it while further requests arrive.
std::vector<TolvarRequest> TolvarDouble::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<TolvarRequest> TolvarDouble::Requests(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<TolvarRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

void TolvarDouble::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// A snapshot that does not follow later changes. Closed panes are returned too; nullopt means the
// id is not in the table.
std::optional<TolvarPane> TolvarDouble::Pane(const std::string& pane_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = panes_.find(pane_id);
  if (it == panes_.end()) return std::nullopt;
  return it->second;
}

// Gives "" for an unknown path. The id may belong to a pane that has since been closed.
std::string TolvarDouble::WorktreePane(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = worktrees_.find(path);
  return it == worktrees_.end() ? std::string() : it->second;
}

}  // namespace velmora::testing
