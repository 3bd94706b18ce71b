// The poll pass: the worker's unit of work, run by the loop after each
// heartbeat. Every step after task start is decided again on each pass from
// what the worktrees and session records hold, so a failed step is retried
// by the next pass, never inside this one.
#include "internal/worker/intake.h"
#include "internal/worker/captures.h"
#include "internal/worker/controls.h"
#include "internal/worker/drain.h"
#include "internal/worker/pass.h"
#include "internal/worker/renewal.h"
#include "internal/worker/start.h"
#include "internal/worker/watch.h"
#include "internal/worker/loop.h"
#include "internal/worker/panes.h"
#include "internal/worker/state.h"
#include "internal/worker/task_step.h"
#include "internal/worker/last_error.h"
#include "internal/platform/log.h"

namespace velmora::daemon {

Status once(const Context& ctx, worker& w) {
  takeInSteps(w);
  beginPanePass(w);
  auto feed = w.services.api.Events(ctx, w.state.cursor);
  if (!feed) return Fail(feed.error());
  for (const domain::Event& e : feed->events) takeIn(ctx, w, e);
  for (const federation::SkippedEvent& bad : feed->skipped) {
    const std::string what = "event " + std::to_string(bad.seq) + " skipped";
    recordError(w, Wrap(what, bad.error));
    Log(what + ": " + bad.error.Text());
    if (bad.seq > w.state.cursor) w.state.cursor = bad.seq;
  }
  if (feed->events.empty()) VELMORA_TRY(reconcileLeases(ctx, w));
  VELMORA_TRY(hydrate(ctx, w));

  // Before starting, so that a task whose agent was lost starts again now.
  if (w.services.tolvar != nullptr) checkPanes(ctx, w);
  handOnUnstarted(ctx, w);
  // An agent start (a worktree, the agent host's trust dialog, the first
  // prompt) is a step of the task's own, beside the loop with a runner.
  std::vector<std::pair<std::string, std::string>> due;  // task ID, handoff
  for (const auto& [task_id, l] : w.state.leases) {
    if (draining(w)) break;  // a draining worker starts no agent
    auto session = w.state.sessions.find(task_id);
    if (w.state.tasks.count(task_id) == 0 || stepBusy(w, task_id)) continue;
    if (session != w.state.sessions.end() && !awaitsAgent(session->second)) continue;
    due.emplace_back(task_id, l.HandoffRef);
  }
  for (const auto& [task_id, handoff] : due) {
    if (Status free = agentNameFree(w, task_id); !free) {
      stepFailed(w, task_id, "start", free.error(), "lease " + task_id + ": " + free.error().Text());
      continue;
    }
    runTaskStep(ctx, w, task_id, "start", [task_id, handoff](const Context& ctx, worker& own) {
      auto st = start(ctx, own, task_id, handoff);
      if (!st) {
        stepFailed(own, task_id, "start", st.error(), "lease " + task_id + ": " + st.error().Text());
      } else {
        stepSucceeded(own, task_id, "start");
      }
    });
  }

  if (w.services.tolvar != nullptr) {
    publishCaptures(ctx, w);
    runControls(ctx, w);
    renewLeases(ctx, w);
  }
  releaseReady(ctx, w);
  forgetEndedSteps(w);

  VELMORA_TRY(save(w));
  return w.services.api.Ack(ctx, w.state.cursor);
}

}  // namespace velmora::daemon
