// Prompt delivery: the only way the worker talks to an agent. A prompt goes
// to a pane's agent only after the pane has been looked at: never into a
// blocked agent, never while a permission dialog is on screen (the prompt
// text would be typed into the dialog). Deliveries the agent host refused are
// retried for a while; a delivery whose fate is unknown (no reply, a broken
// reply) is never sent again, so an agent never gets the same prompt twice.
// Free functions over a shared Client; they add no state of their own and are
// as thread-safe as the Client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/tolvar/tolvar.h"

namespace velmora::tolvar {

// Timing of Prompt. The defaults are the production values; tests shorten them.
struct PromptTimings {
  // How long refused deliveries are retried.
  Duration retry_window = std::chrono::seconds(15);
  // Pause between refused deliveries.
  Duration retry_delay = std::chrono::milliseconds(500);
  // Added to the caller's wait to bound the exchange that waits.
  Duration wait_margin = std::chrono::seconds(5);
};

// The pane's recent text: ReadPane with kReadRecent, what Prompt and the
// trust watch look at. A failure is returned unchanged. Costs one exchange.
[[nodiscard]] Result<std::string> paneText(const Context& ctx, Client& client,
                                           const std::string& pane_id);

// True when the text shows a permission or approval dialog: it contains
// "permission required", "approval required" or "waiting for approval",
// in any letter case.
bool permissionPrompt(std::string_view text);

// Delivers text as a prompt to the agent of the pane: to the agent name bound
// with Client::BindAgent, else to the pane ID. With a positive wait the agent
// host is asked to answer once the agent is idle again or wait has passed,
// and the exchange may take wait + wait_margin even past Client::Timeout (a
// nearer caller deadline still applies).
//
// On success the prompt was delivered. On failure:
//   "tolvar: inspect pane before prompt: <cause>" / "tolvar: inspect pane
//   text before prompt: <cause>": the pane could not be looked at;
//   "tolvar: refusing prompt to blocked pane <pane>" / "tolvar: refusing
//   prompt while pane <pane> shows a permission dialog": nothing was sent;
//   "tolvar: prompt delivery is uncertain; not retrying: <cause>": the cause
//   is a transport or decoding failure (the prompt may have arrived), the
//   last refusal after retry_window (ErrProtocol in the chain: it did not
//   arrive), or the context's error when it ended between refused attempts.
// Costs two exchanges plus one per attempt, and pauses between refusals.
[[nodiscard]] Status Prompt(const Context& ctx, Client& client, const std::string& pane_id,
                            const std::string& text, Duration wait,
                            const PromptTimings& timings = {});

// Whether a failure of Prompt proves that the text did not reach the agent:
// the pane could not be looked at, was blocked or showed a dialog, or every
// attempt was refused. Otherwise the prompt may have arrived.
bool PromptNotSent(const Error& err);

}  // namespace velmora::tolvar
