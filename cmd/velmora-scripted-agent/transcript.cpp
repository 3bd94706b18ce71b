/*
 * Writes session transcripts as JSON lines in two shapes, one for Claude and one for Codex, behind
 * a common interface. OpenTranscript picks the shape, creates the directories and returns an
 * object whose User and Call methods append to one file. Claude lines form a chain in which each
 * names the one before it, while the Codex rollout keeps running token totals. Each line is
 * written by opening the file, appending and flushing, so the state kept between calls is the
 * chain or the totals, not an open stream.
 */
#include "cmd/velmora-scripted-agent/transcript.h"

#include <fstream>
#include <random>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/platform/timefmt.h"

namespace velmora::scripted {

namespace {

// Makes n random hex digits, each from its own draw of the random device, so there is no seed that
// two agents could share.
std::string Hex(size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kDigits[rd() % 16];
  return out;
}

// A random version-4 UUID.
std::string NewUUID() {
  std::string h = Hex(32);
  // Position 12 is the first digit of the third group, where a UUID carries its version.
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// UTC for the times inside the lines; the names of Codex files use local time instead.
std::string Now() { return Time::NowUTC().RFC3339(); }

// Appends one JSON line and flushes it, so that a reader never waits for a
// buffer; a half-written line is what readers of live transcripts expect.
Status AppendLine(const std::string& path, const json::Object& line) {
  // Append mode creates a missing file, which is how a Codex rollout comes into being with its
  // first line.
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (!out) return Fail("open " + path + ": cannot append");
  out << json::Encode(line) << "\n";
  out.flush();
  // Checked after the flush, because a full disk may show only once the buffered bytes are really
  // written.
  if (!out) return Fail("write " + path + ": failed");
  return Ok();
}

// Keeps the session's fixed fields and the UUID of the last line written, from which the chain of
// parents is built.
class ClaudeTranscript final : public Transcript {
 public:
  ClaudeTranscript(std::string path, std::string cwd, std::string branch)
      : cwd_(std::move(cwd)), branch_(std::move(branch)), session_(NewUUID()) {
    // path_ belongs to the base class, so it cannot be set in the initialiser list.
    path_ = std::move(path);
  }

  Status User(std::string_view text) override {
    json::Object line = Base("user");
    line["message"] = json::Object{{"role", "user"}, {"content", std::string(text)}};
    return Write(line);
  }

  // Writes one line for plain text and three when a tool is used: the text, the tool use and its
  // result. A failure part way leaves the earlier lines in the file.
  Status Call(std::string_view said, const ToolCall& tool, const CallUsage& usage) override {
    // Both assistant lines of a call carry this message ID and request ID, which marks them as
    // parts of one response whose usage counts once.
    const std::string msg = "msg_" + Hex(24), req = "req_" + Hex(24);
    // The new part of the prompt is written to the cache; a few tokens of
    // it stay uncached, as the harness's own calls show.
    const int64_t fresh = std::min<int64_t>(3, usage.prompt);
    // For a prompt of 31000 with 20000 cached, 3 tokens stay uncached and 10997 are new in the
    // cache. The lower bound of 0 keeps a prompt that is almost wholly cached from giving a
    // negative count.
    const int64_t created = std::max<int64_t>(0, usage.prompt - usage.cached - fresh);
    json::Object u{{"input_tokens", fresh},
                   {"cache_creation_input_tokens", created},
                   {"cache_read_input_tokens", usage.cached},
                   {"output_tokens", usage.output},
                   {"service_tier", "standard"}};
    json::Object text_block{{"type", "text"}, {"text", std::string(said)}};
    VELMORA_TRY(Write(Assistant(msg, req, json::Object::array({text_block}), u)));
    if (tool.kind == ToolCall::Kind::kNone) return Ok();

    // Links the tool use to its result, which repeats the ID as tool_use_id.
    const std::string id = "toolu_" + Hex(24);
    json::Object use{{"type", "tool_use"}, {"id", id}};
    std::string result_text;
    if (tool.kind == ToolCall::Kind::kWrite) {
      use["name"] = "Write";
      use["input"] = json::Object{{"file_path", tool.path}, {"content", tool.content}};
      result_text = "File created successfully at: " + tool.path;
    } else {
      // A tool kind other than none or a file write is recorded as a shell command.
      use["name"] = "Bash";
      use["input"] = json::Object{{"command", tool.command}, {"description", "Run " + tool.command}};
      result_text = tool.output;
    }
    VELMORA_TRY(Write(Assistant(msg, req, json::Object::array({use}), u)));
    // Tool results go back to the model in the user role, hence a "user" line. It has to be built
    // after the tool use is written, because Base takes the parent from the last line in the file.
    json::Object result = Base("user");
    result["message"] = json::Object{
        {"role", "user"},
        {"content", json::Object::array({json::Object{
                        {"tool_use_id", id}, {"type", "tool_result"}, {"content", result_text}, {"is_error", !tool.ok}}})}};
    result["toolUseResult"] = json::Object{{"stdout", result_text}, {"stderr", ""}, {"interrupted", false}};
    return Write(result);
  }

 private:
  json::Object Base(const char* type) {
    // The first line of a session has no predecessor and carries a JSON null, not an empty string.
    json::Object line{{"parentUuid", parent_.empty() ? json::Object(nullptr) : json::Object(parent_)},
                      {"isSidechain", false},
                      {"userType", "external"},
                      {"cwd", cwd_},
                      {"sessionId", session_},
                      {"version", "2.0.55"},
                      {"gitBranch", branch_},
                      {"type", type}};
    return line;
  }
  // Wraps one content block list in the shape of a model response. The usage is passed in, so that
  // the two lines of a call can repeat the same figures.
  json::Object Assistant(const std::string& msg, const std::string& req, json::Object content, const json::Object& usage) {
    json::Object line = Base("assistant");
    line["message"] = json::Object{{"model", "claude-sonnet-4-5-20250929"},
                                   {"id", msg},
                                   {"type", "message"},
                                   {"role", "assistant"},
                                   {"content", std::move(content)},
                                   {"stop_reason", nullptr},
                                   {"stop_sequence", nullptr},
                                   {"usage", usage}};
    line["requestId"] = req;
    return line;
  }
  Status Write(json::Object line) {
    const std::string uuid = NewUUID();
    line["uuid"] = uuid;
    line["timestamp"] = Now();
    VELMORA_TRY(AppendLine(path_, line));
    // Moves on only after the append succeeded, so the next line does not name a parent whose
    // write was reported as failed.
    parent_ = uuid;
    return Ok();
  }

  std::string cwd_, branch_, session_, parent_;
};

// Writes each record as a timestamp, a type and a payload. The token totals live in the object and
// start at zero, so one object has to serve the whole session.
class CodexRollout final : public Transcript {
 public:
  CodexRollout(std::string path, int64_t window) : window_(window) { path_ = std::move(path); }

  // Must run once, before any User or Call, so that the file opens with the session's ID and
  // worktree. It is separate from the constructor because writing can fail and a constructor could
  // not return the Status.
  Status Start(const std::string& id, const std::string& cwd) {
    VELMORA_TRY(Event("session_meta", json::Object{{"id", id},
                                                   {"timestamp", Now()},
                                                   {"cwd", cwd},
                                                   {"originator", "codex_cli_rs"},
                                                   {"cli_version", "0.60.1"}}));
    return Event("turn_context", json::Object{{"cwd", cwd}, {"approval_policy", "on-request"}, {"model", "gpt-5-codex"}});
  }

  // The prompt is recorded twice, once as an item of the model's conversation and once as an event
  // for the user interface.
  Status User(std::string_view text) override {
    json::Object block{{"type", "input_text"}, {"text", std::string(text)}};
    VELMORA_TRY(Event("response_item", json::Object{{"type", "message"},
                                                    {"role", "user"},
                                                    {"content", json::Object::array({block})}}));
    return Event("event_msg", json::Object{{"type", "user_message"}, {"message", std::string(text)}});
  }

  Status Call(std::string_view said, const ToolCall& tool, const CallUsage& usage) override {
    json::Object block{{"type", "output_text"}, {"text", std::string(said)}};
    VELMORA_TRY(Event("response_item", json::Object{{"type", "message"},
                                                    {"role", "assistant"},
                                                    {"content", json::Object::array({block})}}));
    // Pairs a tool call with its output. It goes unused when the call has no tool.
    const std::string call = "call_" + Hex(20);
    if (tool.kind == ToolCall::Kind::kShell) {
      json::Object args{{"command", tool.command}, {"workdir", "."}, {"timeout_ms", 120000}};
      VELMORA_TRY(Event("response_item", json::Object{{"type", "function_call"},
                                                      {"name", "shell_command"},
                                                      {"arguments", json::Encode(args)},
                                                      {"call_id", call}}));
      VELMORA_TRY(Event("response_item",
                        json::Object{{"type", "function_call_output"},
                                     {"call_id", call},
                                     {"output", "Exit code: " + std::string(tool.ok ? "0" : "1") +
                                                    "\nWall time: 0.1 seconds\nOutput:\n" + tool.output}}));
    } else if (tool.kind == ToolCall::Kind::kWrite) {
      std::string patch = "*** Begin Patch\n*** Add File: " + tool.path + "\n";
      // In a patch that adds a file, each line of the content must begin with a plus sign.
      for (const auto& l : Split(tool.content, '\n')) patch += "+" + l + "\n";
      patch += "*** End Patch\n";
      VELMORA_TRY(Event("response_item", json::Object{{"type", "custom_tool_call"},
                                                      {"status", "completed"},
                                                      {"call_id", call},
                                                      {"name", "apply_patch"},
                                                      {"input", patch}}));
      VELMORA_TRY(Event("response_item",
                        json::Object{{"type", "custom_tool_call_output"},
                                     {"call_id", call},
                                     {"output", "Exit code: 0\nWall time: 0.1 seconds\nOutput:\nSuccess. Updated the "
                                                "following files:\nA " + tool.path + "\n"}}));
    }
    // Added before the event is built, so the total includes this call. After prompts of 50000 and
    // 90000 the total input is 140000, while the last usage says 90000.
    total_input_ += usage.prompt;
    total_cached_ += usage.cached;
    total_output_ += usage.output;
    // The cached tokens are part of the input and are not added again: 90000 in, 50000 of them
    // cached, and 20 out make a total of 90020.
    auto counts = [](int64_t in, int64_t cached, int64_t out) {
      return json::Object{{"input_tokens", in},
                          {"cached_input_tokens", cached},
                          {"output_tokens", out},
                          {"reasoning_output_tokens", 0},
                          {"total_tokens", in + out}};
    };
    // Closes every call, with or without a tool. It also names the window, so a reader can work
    // out the share in use from this one event.
    return Event("event_msg",
                 json::Object{{"type", "token_count"},
                              {"info", json::Object{{"total_token_usage", counts(total_input_, total_cached_, total_output_)},
                                                    {"last_token_usage", counts(usage.prompt, usage.cached, usage.output)},
                                                    {"model_context_window", window_}}},
                              {"rate_limits", nullptr}});
  }

 private:
  Status Event(const char* type, json::Object payload) {
    return AppendLine(path_, json::Object{{"timestamp", Now()}, {"type", type}, {"payload", std::move(payload)}});
  }
  int64_t window_;
  int64_t total_input_ = 0, total_cached_ = 0, total_output_ = 0;
};

}  // namespace

// Works byte by byte, so "/work/wt_1.x" becomes "-work-wt-1-x" and a two-byte UTF-8 character
// becomes two dashes.
std::string ClaudeProjectKey(std::string_view cwd) {
  std::string key(cwd);
  for (char& c : key) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '-';
  }
  return key;
}

// Creates the session's file and hands ownership of the writer to the caller. A failure to make
// the directory or write the first data is returned as an error, not left for the first User or
// Call to find.
Result<std::unique_ptr<Transcript>> OpenTranscript(const std::string& harness, const std::string& cwd,
                                                   const std::string& branch, int64_t window,
                                                   const TranscriptHome& where) {
  if (harness == "claude") {
    const std::string dir = JoinPath({where.home, ".claude", "projects", ClaudeProjectKey(cwd)});
    VELMORA_TRY(MkdirAll(dir, 0700));
    std::string path = JoinPath(dir, NewUUID() + ".jsonl");
    // Creates the file empty with access for its owner only. Without this the first append would
    // create it, with whatever mode the process defaults to.
    VELMORA_TRY(WriteFile(path, "", 0600));
    auto out = std::unique_ptr<ClaudeTranscript>(new ClaudeTranscript(path, cwd, branch));
    return std::unique_ptr<Transcript>(std::move(out));
  }
  if (harness == "codex") {
    // A Codex home that was given is used as it is; otherwise ".codex" under the user's home takes
    // its place.
    const std::string home = !where.codex_home.empty() ? where.codex_home : JoinPath(where.home, ".codex");
    // Local time names the file and its directories, as the harness does.
    const std::string local = Time::NowLocal().RFC3339();  // 2026-12-20T10:00:00.5+01:00
    // Cut by position: the example above gives the day "2026-12-20" and the clock "10:00:00",
    // dropping the fraction and the offset.
    const std::string day = local.substr(0, 10), clock = local.substr(11, 8);
    // The day is split into nested directories, such as sessions/2026/12/20.
    const std::string dir = JoinPath({home, "sessions", day.substr(0, 4), day.substr(5, 2), day.substr(8, 2)});
    VELMORA_TRY(MkdirAll(dir, 0700));
    std::string stamp = day + "T" + clock;
    for (char& c : stamp) {
      // Colons become dashes, giving "2026-12-20T10-00-00" in the file name.
      if (c == ':') c = '-';
    }
    // The same ID goes into the file name and into the opening session_meta record, so the two
    // agree.
    const std::string id = NewUUID();
    auto rollout = std::make_unique<CodexRollout>(JoinPath(dir, "rollout-" + stamp + "-" + id + ".jsonl"), window);
    VELMORA_TRY(rollout->Start(id, cwd));
    return std::unique_ptr<Transcript>(std::move(rollout));
  }
  return Fail("no transcript shape for harness " + Quote(harness) + " (claude or codex)");
}

}  // namespace velmora::scripted
