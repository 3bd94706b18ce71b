// The transcript a scripted agent leaves, in the shape and at the place the
// harness it plays uses, so that the worker finds and reads it as it would
// a real one: Claude's project transcript ($HOME/.claude/projects/<key>/
// <session>.jsonl, the key being the working directory with every character
// but letters and digits made "-"), or Codex's rollout ($CODEX_HOME, else
// $HOME/.codex, then sessions/YYYY/MM/DD/rollout-<local time>-<id>.jsonl,
// opening with session_meta and its cwd, usage in token_count events).
// One writer per agent; not safe across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace velmora::scripted {

// The prompt of one model call: how many tokens it took in all, how many of
// them came from the cache, and what the model wrote.
struct CallUsage {
  int64_t prompt = 0;
  int64_t cached = 0;
  int64_t output = 0;
};

// A tool the model called in that call, and what came back.
struct ToolCall {
  enum class Kind { kNone, kWrite, kShell };
  Kind kind = Kind::kNone;
  std::string path, content;  // kWrite: absolute path and the new content
  std::string command;        // kShell: the command line
  std::string output;
  bool ok = true;
};

class Transcript {
 public:
  virtual ~Transcript() = default;
  // The prompt a person (or the worker) typed.
  [[nodiscard]] virtual Status User(std::string_view text) = 0;
  // One model call: what it said, the tool it called, its usage.
  [[nodiscard]] virtual Status Call(std::string_view said, const ToolCall& tool, const CallUsage& usage) = 0;
  const std::string& path() const { return path_; }

 protected:
  std::string path_;
};

// Where the harness puts its files, from the environment.
struct TranscriptHome {
  std::string home;        // $HOME
  std::string codex_home;  // $CODEX_HOME
};

// A new transcript for an agent working in cwd on branch. Fails for a
// harness other than "claude" and "codex", or when the file cannot be made.
[[nodiscard]] Result<std::unique_ptr<Transcript>> OpenTranscript(const std::string& harness, const std::string& cwd,
                                                                 const std::string& branch, int64_t window,
                                                                 const TranscriptHome& where);

// The directory key of a Claude project: "/srv/wt_1" gives "-srv-wt-1".
std::string ClaudeProjectKey(std::string_view cwd);

}  // namespace velmora::scripted
