#include "internal/tolvar/prompt.h"

#include <array>
#include <utility>

#include "internal/platform/json.h"
#include "internal/platform/text.h"
#include "internal/tolvar/methods.h"
#include "internal/tolvar/pane.h"

namespace velmora::tolvar {

namespace {

constexpr std::string_view kUncertain = "tolvar: prompt delivery is uncertain; not retrying";

// Cancels a derived context when the scope ends.
class CancelOnExit {
 public:
  CancelOnExit() = default;
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() {
    if (cancel_) cancel_();
  }
  void Set(CancelFunc cancel) { cancel_ = std::move(cancel); }

 private:
  CancelFunc cancel_;
};

}  // namespace

Result<std::string> paneText(const Context& ctx, Client& client, const std::string& pane_id) {
  return ReadPane(ctx, client, pane_id, kReadRecent);
}

bool permissionPrompt(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kPhrases = {
      "permission required", "approval required", "waiting for approval"};
  const std::string lower = AsciiLower(text);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Status Prompt(const Context& ctx, Client& client, const std::string& pane_id,
              const std::string& text, Duration wait, const PromptTimings& timings) {
  auto pane = GetPane(ctx, client, pane_id);
  if (!pane) return Fail(Wrap("tolvar: inspect pane before prompt", pane.error()));
  if (AsciiLower(pane->AgentStatus) == "blocked") {
    return Fail("tolvar: refusing prompt to blocked pane " + pane_id);
  }
  auto screen = paneText(ctx, client, pane_id);
  if (!screen) return Fail(Wrap("tolvar: inspect pane text before prompt", screen.error()));
  if (permissionPrompt(*screen)) {
    return Fail("tolvar: refusing prompt while pane " + pane_id + " shows a permission dialog");
  }

  std::string target = client.BoundAgent(pane_id);
  if (target.empty()) target = pane_id;
  json::Value params = {{"target", target}, {"text", text}};
  const bool waits = wait > Duration::zero();
  if (waits) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    params["wait"] = {{"until", json::Value::array({"idle"})}, {"timeout_ms", ms}};
  }

  // An exchange that waits for the agent must outlive the client's usual
  // bound, but not the caller's own deadline.
  Context delivery = ctx;
  CancelOnExit release;
  if (waits) {
    const Duration bound = wait + timings.wait_margin;
    const auto caller = ctx.GetDeadline();
    if (!caller || *caller - Clock::now() < bound) {
      auto [derived, cancel] = WithTimeout(ctx, bound);
      delivery = derived;
      release.Set(std::move(cancel));
    }
  }

  const Deadline retry_deadline = Clock::now() + timings.retry_window;
  for (;;) {
    auto sent = client.Call(delivery, kAgentPrompt, &params);
    if (sent) return Ok();
    // Only a refusal proves the prompt did not arrive; anything else may
    // have delivered it, and sending again could make the agent act twice.
    if (!IsError(sent.error(), ErrProtocol) || Clock::now() > retry_deadline) {
      return Fail(Wrap(kUncertain, sent.error()));
    }
    if (auto slept = SleepFor(delivery, timings.retry_delay); !slept) {
      return Fail(Wrap(kUncertain, slept.error()));
    }
  }
}

bool PromptNotSent(const Error& err) {
  // Every failure after the first attempt is told under kUncertain; a
  // refusal (ErrProtocol) is the one cause that proves nothing arrived.
  return !err.Text().starts_with(kUncertain) || IsError(err, ErrProtocol);
}

}  // namespace velmora::tolvar
