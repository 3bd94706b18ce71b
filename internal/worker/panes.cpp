#include "internal/worker/panes.h"

#include <vector>

#include "internal/continuity/task_file.h"
#include "internal/harness/handoff_report.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"
#include "internal/tolvar/pane.h"
#include "internal/worker/last_error.h"
#include "internal/worker/task_step.h"

namespace velmora::daemon {

namespace {

constexpr const char* kPaneCheck = "pane check";

// The agent that ran in the pane is out of reach: nothing of the worker's
// may act on what the ID now names. The session keeps its worktree, so that
// what the agent left there is finished or taken up again.
void losePane(const std::string& task_id, tolvar::Session& s, const std::string& why) {
  Log("task " + Loggable(task_id) + ": pane " + Loggable(s.PaneID) + " is gone (" + Loggable(why) + ")");
  s.PaneID.clear();
}

}  // namespace

paneState checkPane(const Context& ctx, worker& w, const std::string& task_id, std::string* why) {
  auto found = w.state.sessions.find(task_id);
  if (found == w.state.sessions.end() || found->second.PaneID.empty()) {
    if (why != nullptr) *why = "no pane";
    return paneState::kGone;
  }
  tolvar::Session& s = found->second;
  workerCache::paneAnswer& answer = w.cache.paneAnswers[task_id];
  if (answer.paneID != s.PaneID) {
    answer = {.paneID = s.PaneID, .state = paneState::kUnknown, .why = "no agent host client"};
    if (w.services.tolvar != nullptr) {
      auto check = tolvar::CheckSessionPane(ctx, *w.services.tolvar, s);
      if (!check) {
        answer.why = check.error().Text();
        stepFailed(w, task_id, kPaneCheck, check.error());
      } else {
        stepSucceeded(w, task_id, kPaneCheck);
        answer.state = check->Gone ? paneState::kGone : paneState::kHeld;
        answer.why = check->Why;
        // A task's running step owns its session; it finds the pane gone itself.
        if (check->Gone && !stepBusy(w, task_id)) losePane(task_id, s, check->Why);
      }
    }
  }
  if (why != nullptr) *why = answer.why;
  return answer.state;
}

void forgetPaneChecks(worker& w) { w.cache.paneAnswers.clear(); }

bool awaitsAgent(const tolvar::Session& s) {
  return s.PaneID.empty() && s.ReleaseRef.empty() && !Exists(JoinPath(s.Worktree, continuity::kDoneMarker)) &&
         !Exists(JoinPath(s.Worktree, std::string(harness::kHandoffReportFile)));
}

void checkPanes(const Context& ctx, worker& w) {
  std::vector<std::string> ended;
  for (auto& [task_id, s] : w.state.sessions) {
    (void)checkPane(ctx, w, task_id);
    if (w.state.leases.count(task_id) == 0 && awaitsAgent(s) && !stepBusy(w, task_id)) ended.push_back(task_id);
  }
  // Nothing would start an agent for these again.
  for (const std::string& task_id : ended) {
    w.state.sessions.erase(task_id);
    Log("task " + Loggable(task_id) + ": session ended: its agent is gone and the lease is no longer held");
  }
}

}  // namespace velmora::daemon
