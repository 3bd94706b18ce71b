// What the three per-pass steps that read agent panes share: capture
// publishing, remote controls and lease renewal (their entry points are in
// lifecycle.h). All run on the loop thread, one agent host exchange at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velmora-worker/worker.h"
#include "internal/harness/adapter.h"
#include "internal/platform/error.h"

namespace velmora::daemon {

// The adapter these steps read panes with: the worker's agent host client
// and harness, nothing else.
inline harness::CLIAdapter paneReader(const worker& w) {
  return harness::CLIAdapter{.Client = w.tolvar, .Harness = w.harness};
}

// A value from outside (task and command IDs, error texts that carry a
// coordinator's body or an agent host's message) made safe for one log
// line: unchanged when it is printable, otherwise Quote()d; cut after
// 2 KiB with the full length noted.
std::string loggable(std::string_view s);

// The input that answers a prompt: Keys when not empty, else Text.
struct approvalInput {
  std::string Text;
  std::vector<std::string> Keys;
};

// The answer to the prompt in pane_text for a command kind: a y/n prompt
// ("[y/n]" or "(y/n)", any case) gets "y\n" for "grant_approval" and "n\n"
// for every other kind; otherwise a grant on the menu that offers "allow
// once", "allow always", "reject" and "enter confirm" presses ENTER. Nothing
// else can be answered. Kinds compare exactly.
std::optional<approvalInput> approvalResponse(std::string_view pane_text, std::string_view kind);

// Where the typed-command record lives: statePath + ".commands" ("" when
// the worker has no state file).
std::string typedCommandsPath(const worker& w);
std::string EncodeTypedCommands(const std::vector<worker::typedCommand>& list);
[[nodiscard]] Result<std::vector<worker::typedCommand>> DecodeTypedCommands(std::string_view text);

}  // namespace velmora::daemon
