// Tool-call activity: the tool calls an agent made, read back from its
// harness transcript as one ToolCall per answered call, in the order in which
// the answers appear. The worker uses it to carry the agent's last shell
// command into the handoff document. The readers only read the transcript,
// which a running harness may still be appending to (a half-written last
// line does not parse and is skipped). Plain functions that keep nothing
// between calls; safe across threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/harness/adapter.h"
#include "internal/tolvar/session.h"

namespace velmora::harness {

// One answered tool call.
struct ToolCall {
  std::string Name;     // the tool's name as the harness records it
  std::string Kind;     // "file", "command", or "" when neither is known
  std::string Key;      // the file path or the command text; "" otherwise
  bool Success = false; // the answer was not an error
  bool IsTest = false;  // a shell command that runs tests
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// Shell commands that run a test suite, matched anywhere in the command:
// "(?i)\b(go test|pytest|py\.test|npm (run )?test|yarn test|pnpm test|cargo
// test|make test|jest|mvn test|rspec|ctest)\b".
const RE2& testCommandRe();

// A command string in a Codex code-mode script: cmd, an optional closing
// quote of a quoted key ({"cmd": ...}), a colon, then a double-quoted string
// whose text (escapes still in place) is group 1. Case-sensitive.
const RE2& codexExecCmdRe();

// Failure of every activity read for OpenCode, whose transcripts carry no
// known record of tool calls.
extern const std::string_view kOpenCodeActivityError;

// The answered tool calls of a Claude transcript (JSON lines): "tool_use"
// blocks of message.content, reported when a "tool_result" block with their
// id answers them (is_error true: failed). Lines that are not JSON of that
// shape are skipped, and so are lines over kMaxTranscriptLine, unread.
// Fails with the platform's error when the file cannot be opened or read;
// *partial, when given, then receives the calls gathered before the failure.
[[nodiscard]] Result<std::vector<ToolCall>> ClaudeActivity(const std::string& path,
                                                           std::vector<ToolCall>* partial = nullptr);

// The answered tool calls of a Codex rollout (JSON lines): "patch_apply_end"
// events (one "apply_patch" call per changed file), "custom_tool_call" items
// (an "exec" script gives one call per command it runs, all sharing one
// outcome) answered by "custom_tool_call_output" (failed when a text begins
// with "Script error:"), and "function_call" items ("command" or "cmd" in
// their JSON arguments) answered by "function_call_output". A function
// call's outcome is the exit_code of the "exec_command_end" event with its
// call_id (0: success), whether that event comes before or after the
// output; without one, the output's own report of a non-zero exit code
// fails it. Line rules and failures as ClaudeActivity.
[[nodiscard]] Result<std::vector<ToolCall>> CodexActivity(const std::string& path,
                                                          std::vector<ToolCall>* partial = nullptr);

// Always fails with kOpenCodeActivityError.
[[nodiscard]] Result<std::vector<ToolCall>> OpenCodeActivity();

// Kind and key of a call from its raw JSON arguments: ("file", file_path)
// when "file_path" is a non-empty string, else ("command", the trimmed
// command) when "command" is a non-empty string, else ("", ""); also
// ("", "") when the arguments are not a JSON object.
std::pair<std::string, std::string> toolCallMeta(std::string_view raw_arguments);

// The commands of a Codex code-mode script: every codexExecCmdRe match, left
// to right, with \" \n \t and \\ unescaped in one pass (other escapes kept),
// trimmed, empty ones dropped.
std::vector<std::string> codexExecCommands(std::string_view input);

// True when kind is "command" and testCommandRe matches somewhere in key.
bool isTestCommand(std::string_view kind, std::string_view key);

// The session's tool calls, from its SessionFile or else the transcript that
// resolveSessionFile finds: CodexActivity for "codex", ClaudeActivity for
// "claude", OpenCodeActivity for any other harness. Fails with "adapter:
// resolve session file: <cause>" or the reader's error. The context only
// bounds the resolver. Cost: reads the whole transcript.
[[nodiscard]] Result<std::vector<ToolCall>> Activity(const Context& ctx, const CLIAdapter& a,
                                                     const Session& s);

// The Key of the last "command" call, whether it succeeded or not, passing
// over commands that match continuity::kCircularCommand (an agent asked for
// its handoff report writes it with a shell command, which a handoff
// document must not carry); "" when there is none.
std::string lastCommandOf(const std::vector<ToolCall>& calls);

// lastCommandOf the session's activity; "" when the activity cannot be read.
std::string lastObservedCommand(const CLIAdapter& a, const Session& s);

}  // namespace velmora::harness
