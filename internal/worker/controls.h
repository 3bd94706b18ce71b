// Remote controls: an operator who saw a permission prompt in a published
// capture grants or denies it at the coordinator, and the worker types the
// answer into the pane, but only while the pane still shows what the
// operator saw. Each command ends with one resolution sent back. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/worker/worker.h"

namespace velmora::daemon {

// Lists the pending commands and resolves each. Cost: one coordinator
// request for the list, then per command at most one agent host read, one
// capture upload, one input, two small file writes and one resolution.
void runControls(const Context& ctx, worker& w);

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
