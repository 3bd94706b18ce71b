/*
 * Keeps in the session whether its start prompt is still to go out: text means pending, empty
 * means settled. Both functions work on a copy of the session and store it back whole once the
 * text is cleared, so the copy passed in must be current.
 */
#include "internal/worker/start_prompt.h"

#include "internal/harness/pane_status.h"
#include "internal/platform/log.h"
#include "internal/tolvar/prompt.h"
#include "internal/worker/last_error.h"
#include "internal/worker/state.h"

namespace velmora::daemon {

namespace {
constexpr std::string_view kStartPromptStep = "start prompt";
}  // namespace

Status deliverStartPrompt(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  Status prompted =
      tolvar::Prompt(ctx, *w.services.tolvar, s.PaneID, s.StartPrompt, Duration::zero(), w.services.promptTimings);
  if (prompted || !tolvar::PromptNotSent(prompted.error())) {
    // Sent, or perhaps: never again.
    s.StartPrompt.clear();
    w.state.sessions[task_id] = s;
    (void)save(w);
  }
  // An error that leaves delivery in doubt still reaches the caller, though the text is already
  // cleared.
  VELMORA_TRY(prompted);
  Log("task " + task_id + ": start prompt delivered");
  return Ok();
}

void retryStartPrompt(const Context& ctx, worker& w, const std::string& task_id, tolvar::Session s) {
  auto text = harness::PaneCapture(ctx, paneReader(w), s, "recent");
  // Without the pane's text an earlier delivery cannot be ruled out, so nothing is sent and the
  // prompt stays pending.
  if (!text) {
    stepFailed(w, task_id, kStartPromptStep, text.error(), "task " + task_id + ": start prompt: " + text.error().Text());
    return;
  }
  // An empty StartPrompt matches at position 0, so it ends here too, unsent.
  if (text->find(s.StartPrompt) != std::string::npos) {
    s.StartPrompt.clear();
    w.state.sessions[task_id] = s;
    (void)save(w);
    stepSucceeded(w, task_id, kStartPromptStep);
    return Log("task " + task_id + ": start prompt found in the pane; not sent again");
  }
  if (Status st = deliverStartPrompt(ctx, w, task_id, s); !st) {
    stepFailed(w, task_id, kStartPromptStep, st.error(), "task " + task_id + ": start prompt: " + st.error().Text());
    return;
  }
  stepSucceeded(w, task_id, kStartPromptStep);
}

}  // namespace velmora::daemon
