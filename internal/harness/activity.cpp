#include "internal/harness/activity.h"

#include <simdjson.h>

#include <cstring>
#include <unordered_map>

#include "internal/continuity/handoff.h"
#include "internal/harness/transcript.h"
#include "internal/platform/files.h"
#include "internal/platform/json_repair.h"
#include "internal/platform/simdjson_read.h"
#include "internal/platform/text.h"

namespace velmora::harness {

namespace dom = simdjson::dom;

const std::string_view kOpenCodeActivityError =
    "tolvar: opencode tool-call activity has no verified source yet; check the message storage "
    "format against a live session first";

const RE2& testCommandRe() {
  static const RE2 re(
      R"((?i)\b(go test|pytest|py\.test|npm (run )?test|yarn test|pnpm test|cargo test|make test|jest|mvn test|rspec|ctest)\b)");
  return re;
}

const RE2& codexExecCmdRe() {
  // The optional quote after "cmd" lets the JSON-style {"cmd": "..."} of
  // current scripts match as well as the bare {cmd: "..."}.
  static const RE2 re(R"re(cmd"?\s*:\s*"((?:[^"\\]|\\.)*)")re");
  return re;
}

bool isTestCommand(std::string_view kind, std::string_view key) {
  return kind == "command" && RE2::PartialMatch(key, testCommandRe());
}

std::vector<std::string> codexExecCommands(std::string_view input) {
  std::vector<std::string> commands;
  re2::StringPiece rest(input.data(), input.size());
  re2::StringPiece group;
  while (RE2::FindAndConsume(&rest, codexExecCmdRe(), &group)) {
    std::string cmd;
    cmd.reserve(group.size());
    for (size_t i = 0; i < group.size(); ++i) {
      char c = group[i];
      if (c == '\\' && i + 1 < group.size()) {
        char n = group[i + 1];
        char replaced = n == '"' ? '"' : n == 'n' ? '\n' : n == 't' ? '\t' : n == '\\' ? '\\' : 0;
        if (replaced) {
          cmd += replaced;
          ++i;
          continue;
        }
      }
      cmd += c;
    }
    std::string_view trimmed = TrimSpace(cmd);
    if (!trimmed.empty()) commands.emplace_back(trimmed);
  }
  return commands;
}

namespace {

// Parses transcript lines one at a time, reusing its buffers across lines.
// The element of the last Parse stays valid until the next one. Go's JSON
// reader, which the harness transcripts were first read with, takes invalid
// UTF-8 and unpaired surrogate escapes as U+FFFD; simdjson refuses them. A
// tool output cut in the middle of a character is common enough that such a
// line is repaired and parsed again rather than lost.
class LineParser {
 public:
  bool Parse(std::string_view line, dom::element* out) {
    auto err = ParsePadded(line, out);
    if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR) {
      json::RepairText(line, repaired_);
      err = ParsePadded(repaired_, out);
    }
    return err == simdjson::SUCCESS;
  }

 private:
  simdjson::error_code ParsePadded(std::string_view text, dom::element* out) {
    // simdjson reads up to SIMDJSON_PADDING bytes past the end; copying
    // into a padded buffer of our own spares it an allocation per line.
    if (padded_.size() < text.size() + simdjson::SIMDJSON_PADDING) {
      padded_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(padded_.data(), text.data(), text.size());
    return parser_.parse(padded_.data(), text.size(), false).get(*out);
  }

  dom::parser parser_;
  std::string padded_;
  std::string repaired_;
};

// Lines have always been read here with the first of a repeated key's
// members (simdjson's own lookup), where usage reads the last; kept, so that
// a transcript reads as it did.
constexpr json::Repeated kFirst = json::Repeated::kFirst;

// Kind and key from call arguments already parsed.
std::pair<std::string, std::string> ArgumentsMeta(dom::element args) {
  json::Node o;
  if (!json::ReadNode(args, o)) return {};
  std::string_view path, command;
  if (json::GetString(o, "file_path", path, kFirst) && !path.empty()) return {"file", std::string(path)};
  if (json::GetString(o, "command", command, kFirst) && !command.empty()) {
    return {"command", std::string(TrimSpace(command))};
  }
  return {};
}

// Reads a transcript line by line, handing each line's JSON value to fn.
template <typename Fn>
Status ForEachLine(const std::string& path, Fn&& fn) {
  auto file = OpenRegularFile(path);
  if (!file) return Fail(file.error());
  LineReader reader(file->get(), kMaxTranscriptLine, LineReader::LongLines::kSkip);
  LineParser parser;
  std::string_view line;
  dom::element doc;
  while (reader.Next(&line)) {
    if (parser.Parse(line, &doc)) fn(doc);
  }
  if (!reader.error().Empty()) return Fail(reader.error());
  return Ok();
}

Result<std::vector<ToolCall>> Finish(Status st, std::vector<ToolCall> calls,
                                     std::vector<ToolCall>* partial) {
  if (!st) {
    if (partial) *partial = std::move(calls);
    return Fail(st.error());
  }
  return calls;
}

// One Claude content block, as far as it is read.
struct ClaudeBlock {
  std::string_view type, id, name, tool_use_id;
  std::optional<dom::element> input;
  bool is_error = false;
};

// The blocks of a Claude line; false when the line is not of the expected
// shape and must be skipped as a whole.
bool ClaudeBlocks(dom::element doc, std::vector<ClaudeBlock>* blocks) {
  blocks->clear();
  json::Node entry, message;
  if (!json::ReadNode(doc, entry) || !json::GetNode(entry, "message", message, kFirst)) return false;
  std::optional<dom::element> content = json::Member(message, "content", kFirst);
  if (!content) return true;
  dom::array items;
  if (content->get_array().get(items) != simdjson::SUCCESS) return false;
  for (dom::element item : items) {
    ClaudeBlock b;
    json::Node o;
    if (!json::ReadNode(item, o) || !json::GetString(o, "type", b.type, kFirst) ||
        !json::GetString(o, "id", b.id, kFirst) || !json::GetString(o, "name", b.name, kFirst) ||
        !json::GetString(o, "tool_use_id", b.tool_use_id, kFirst) ||
        !json::GetBool(o, "is_error", b.is_error, kFirst)) {
      return false;
    }
    b.input = json::Member(o, "input", kFirst);
    blocks->push_back(b);
  }
  return true;
}

// The payload of a Codex line, as far as it is read.
struct CodexPayload {
  std::string_view type, call_id, name, input, arguments;
  bool has_output = false;
  std::vector<std::string_view> output;  // the string, or the texts of the blocks
  bool success = false;
  std::optional<int64_t> exit_code;  // of an exec_command_end event
  json::Node changes;
};

bool CodexLine(dom::element doc, std::string_view* type, CodexPayload* p) {
  json::Node entry, payload;
  if (!json::ReadNode(doc, entry) || !json::GetString(entry, "type", *type, kFirst) ||
      !json::GetNode(entry, "payload", payload, kFirst)) {
    return false;
  }
  if (!json::GetString(payload, "type", p->type, kFirst) ||
      !json::GetString(payload, "call_id", p->call_id, kFirst) ||
      !json::GetString(payload, "name", p->name, kFirst) ||
      !json::GetString(payload, "input", p->input, kFirst) ||
      !json::GetString(payload, "arguments", p->arguments, kFirst) ||
      !json::GetBool(payload, "success", p->success, kFirst)) {
    return false;
  }
  if (p->type == "exec_command_end" && !json::GetInt64(payload, "exit_code", p->exit_code, kFirst)) {
    return false;
  }
  if (!json::GetNode(payload, "changes", p->changes, kFirst)) return false;
  if (std::optional<dom::element> e = json::Member(payload, "output", kFirst)) {
    // Current versions answer with a list of blocks or with a plain string.
    std::string_view s;
    dom::array blocks;
    if (json::ReadString(*e, s)) {
      p->output.push_back(s);
    } else if (e->get_array().get(blocks) == simdjson::SUCCESS) {
      for (dom::element item : blocks) {
        json::Node o;
        std::string_view text;
        if (!json::ReadNode(item, o) || !json::GetString(o, "text", text, kFirst)) return false;
        p->output.push_back(text);
      }
    } else {
      return false;
    }
    p->has_output = true;
  }
  return true;
}

bool ScriptFailed(const std::vector<std::string_view>& output) {
  for (std::string_view text : output) {
    if (TrimSpace(text).starts_with("Script error:")) return true;
  }
  return false;
}

// Whether a shell call's output reports a non-zero exit: "Exit code: N"
// (shell_command), "Process exited with code N" (exec_command), or the
// older JSON form {"output": ..., "metadata": {"exit_code": N}}.
bool ShellFailed(const std::vector<std::string_view>& output, dom::parser& parser) {
  static const RE2 exit_re(R"((?m)^(?:Exit code:|Process exited with code)\s*(-?\d+))");
  for (std::string_view text : output) {
    std::string_view trimmed = TrimSpace(text);
    if (trimmed.starts_with('{')) {
      dom::element doc;
      int64_t code;
      if (parser.parse(trimmed.data(), trimmed.size()).get(doc) == simdjson::SUCCESS &&
          doc.at_pointer("/metadata/exit_code").get_int64().get(code) == simdjson::SUCCESS) {
        if (code != 0) return true;
        continue;
      }
    }
    std::string code;
    if (RE2::PartialMatch(text, exit_re, &code) && code.find_first_not_of("-0") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The command of a Codex function call: "command" (shell_command) or "cmd"
// (exec_command) of its JSON arguments, trimmed.
std::pair<std::string, std::string> FunctionCallMeta(std::string_view arguments, dom::parser& parser) {
  dom::element doc;
  json::Node o;
  if (parser.parse(arguments.data(), arguments.size()).get(doc) != simdjson::SUCCESS ||
      !json::ReadNode(doc, o)) {
    return {};
  }
  for (const char* key : {"command", "cmd"}) {
    std::optional<dom::element> e = json::Member(o, key, kFirst);
    if (!e) continue;
    std::string_view s;
    if (json::ReadString(*e, s) && !s.empty()) return {"command", std::string(TrimSpace(s))};
    // The older "shell" tool passes an argv: ["bash", "-lc", "go test ./..."]
    // runs its last element as the script; any other argv reads as words.
    dom::array argv;
    if (e->get_array().get(argv) != simdjson::SUCCESS) continue;
    std::vector<std::string_view> words;
    for (dom::element w : argv) {
      std::string_view word;
      if (!json::ReadString(w, word)) return {};
      words.push_back(word);
    }
    if (words.empty()) continue;
    const bool shell_script = words.size() == 3 && (words[1] == "-lc" || words[1] == "-c");
    std::string command;
    if (shell_script) {
      command = std::string(words[2]);
    } else {
      for (std::string_view word : words) {
        if (!command.empty()) command += ' ';
        command += word;
      }
    }
    command = std::string(TrimSpace(command));
    if (!command.empty()) return {"command", command};
  }
  return {};
}

}  // namespace

std::pair<std::string, std::string> toolCallMeta(std::string_view raw_arguments) {
  dom::parser parser;
  dom::element doc;
  if (parser.parse(raw_arguments.data(), raw_arguments.size()).get(doc) != simdjson::SUCCESS) {
    const std::string repaired = json::RepairText(raw_arguments);
    if (parser.parse(repaired).get(doc) != simdjson::SUCCESS) return {};
  }
  return ArgumentsMeta(doc);
}

Result<std::vector<ToolCall>> ClaudeActivity(const std::string& path, std::vector<ToolCall>* partial) {
  std::vector<ToolCall> calls;
  std::unordered_map<std::string, ToolCall> pending;
  std::vector<ClaudeBlock> blocks;
  Status st = ForEachLine(path, [&](dom::element doc) {
    if (!ClaudeBlocks(doc, &blocks)) return;
    for (const ClaudeBlock& b : blocks) {
      if (b.type == "tool_use") {
        ToolCall call;
        call.Name = std::string(b.name);
        if (b.input) std::tie(call.Kind, call.Key) = ArgumentsMeta(*b.input);
        call.IsTest = isTestCommand(call.Kind, call.Key);
        pending.insert_or_assign(std::string(b.id), std::move(call));
      } else if (b.type == "tool_result") {
        auto it = pending.find(std::string(b.tool_use_id));
        if (it == pending.end()) continue;
        it->second.Success = !b.is_error;
        calls.push_back(std::move(it->second));
        pending.erase(it);
      }
    }
  });
  return Finish(std::move(st), std::move(calls), partial);
}

Result<std::vector<ToolCall>> CodexActivity(const std::string& path, std::vector<ToolCall>* partial) {
  std::vector<ToolCall> calls;
  std::unordered_map<std::string, std::vector<ToolCall>> pending;
  // A shell call's exit code comes in an exec_command_end event, before or
  // after its function_call_output: unified exec answers at once with
  // "Process running with session ID N", which says nothing of the outcome.
  std::unordered_map<std::string, int64_t> ended;      // pending call -> exit code
  std::unordered_map<std::string, size_t> answered;  // answered function call -> index in calls
  dom::parser inner;  // for JSON held inside strings; the line's document stays valid
  Status st = ForEachLine(path, [&](dom::element doc) {
    std::string_view type;
    CodexPayload p;
    if (!CodexLine(doc, &type, &p)) return;
    if (type == "event_msg" && p.type == "exec_command_end") {
      if (!p.exit_code) return;
      const std::string id(p.call_id);
      if (auto it = answered.find(id); it != answered.end()) {
        calls[it->second].Success = *p.exit_code == 0;
        answered.erase(it);
      } else if (pending.contains(id)) {
        ended.insert_or_assign(id, *p.exit_code);
      }
      return;
    }
    if (type == "event_msg" && p.type == "patch_apply_end") {
      if (!p.changes) return;
      for (auto field : *p.changes) {
        calls.push_back({"apply_patch", "file", std::string(field.key), p.success, false});
      }
      return;
    }
    if (type != "response_item") return;
    if (p.type == "custom_tool_call" || p.type == "function_call") {
      std::vector<ToolCall> list;
      std::string name(p.name);
      if (p.type == "custom_tool_call" && p.name == "exec") {
        for (std::string& cmd : codexExecCommands(p.input)) {
          bool is_test = isTestCommand("command", cmd);
          list.push_back({name, "command", std::move(cmd), false, is_test});
        }
      } else if (p.type == "function_call") {
        auto [kind, key] = FunctionCallMeta(p.arguments, inner);
        if (!kind.empty()) {
          bool is_test = isTestCommand(kind, key);
          list.push_back({name, std::move(kind), std::move(key), false, is_test});
        }
      }
      if (list.empty()) list.push_back({name, "", "", false, false});
      const std::string id(p.call_id);
      ended.erase(id);
      answered.erase(id);
      pending.insert_or_assign(id, std::move(list));
    } else if (p.type == "custom_tool_call_output" || p.type == "function_call_output") {
      const std::string id(p.call_id);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      auto end = ended.find(id);
      bool failed;
      if (p.type == "custom_tool_call_output") {
        failed = ScriptFailed(p.output);
      } else if (end != ended.end()) {
        failed = end->second != 0;
      } else {
        failed = ShellFailed(p.output, inner);
        answered.insert_or_assign(id, calls.size());
      }
      if (end != ended.end()) ended.erase(end);
      for (ToolCall& call : it->second) {
        call.Success = !failed;
        calls.push_back(std::move(call));
      }
      pending.erase(it);
    }
  });
  return Finish(std::move(st), std::move(calls), partial);
}

Result<std::vector<ToolCall>> OpenCodeActivity() { return Fail(std::string(kOpenCodeActivityError)); }

Result<std::vector<ToolCall>> Activity(const Context& ctx, const CLIAdapter& a, const Session& s) {
  auto path = SessionTranscript(ctx, a, s);
  if (!path) return Fail(path.error());
  if (a.Harness == "codex") return CodexActivity(*path);
  if (a.Harness == "claude") return ClaudeActivity(*path);
  return OpenCodeActivity();
}

std::string lastCommandOf(const std::vector<ToolCall>& calls) {
  static const RE2 circular(continuity::kCircularCommand);
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->Kind == "command" && !RE2::PartialMatch(it->Key, circular)) return it->Key;
  }
  return "";
}

std::string lastObservedCommand(const CLIAdapter& a, const Session& s) {
  auto calls = Activity(Context::Background(), a, s);
  if (!calls) return "";
  return lastCommandOf(*calls);
}

}  // namespace velmora::harness
