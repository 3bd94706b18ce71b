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

// Whether an earlier held answer for s still stands: the pane has been read
// since, unchanged, and the answer is young. A clock set back trusts nothing.
bool stillHeld(const worker& w, const std::string& task_id, const tolvar::Session& s,
               const workerCache::paneAnswer& answer) {
  if (answer.state != paneState::kHeld || answer.paneID != s.PaneID || !answer.text) return false;
  auto read = w.cache.paneReadings.find(task_id);
  if (read == w.cache.paneReadings.end() || read->second.paneID != s.PaneID || read->second.text != *answer.text) {
    return false;
  }
  const Time now = w.services.wallClock->Now();
  return now >= answer.at && now.Sub(answer.at) < kPaneTrust;
}

}  // namespace

paneState checkPane(const Context& ctx, worker& w, const std::string& task_id, std::string* why, paneTrust trust) {
  auto found = w.state.sessions.find(task_id);
  if (found == w.state.sessions.end() || found->second.PaneID.empty()) {
    if (why != nullptr) *why = "no pane";
    return paneState::kGone;
  }
  tolvar::Session& s = found->second;
  workerCache::paneAnswer& answer = w.cache.paneAnswers[task_id];
  const bool asked = answer.paneID == s.PaneID && answer.pass == w.cache.panePass;
  if (!asked && !(trust == paneTrust::kStill && stillHeld(w, task_id, s, answer))) {
    answer = {.paneID = s.PaneID,
              .state = paneState::kUnknown,
              .why = "no agent host client",
              .pass = w.cache.panePass,
              .at = w.services.wallClock->Now()};
    // A read earlier in this pass is what the pane showed with this answer.
    if (auto read = w.cache.paneReadings.find(task_id);
        read != w.cache.paneReadings.end() && read->second.pass == w.cache.panePass && read->second.paneID == s.PaneID) {
      answer.text = read->second.text;
    }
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

void notePaneRead(worker& w, const std::string& task_id, const std::string& pane_id, std::optional<size_t> text) {
  if (!text) {
    w.cache.paneReadings.erase(task_id);
    return;
  }
  workerCache::paneReading& read = w.cache.paneReadings[task_id];
  // A pane woken is read on the next pass too: what was typed may take a
  // moment to show.
  const bool same = read.paneID == pane_id && read.text == *text && !read.due;
  read = {.paneID = pane_id,
          .text = *text,
          .at = w.services.wallClock->Now(),
          .pass = w.cache.panePass,
          .still = same ? read.still + 1 : 0};
  // An answer of this pass is borne out by what the pane showed with it.
  if (auto answer = w.cache.paneAnswers.find(task_id); answer != w.cache.paneAnswers.end() &&
                                                       answer->second.pass == w.cache.panePass &&
                                                       answer->second.paneID == pane_id && !answer->second.text) {
    answer->second.text = *text;
  }
}

void wakePane(worker& w, const std::string& task_id) {
  if (auto read = w.cache.paneReadings.find(task_id); read != w.cache.paneReadings.end()) {
    read->second.due = true;
    read->second.still = 0;
  }
}

void forgetPaneTrust(worker& w) {
  w.cache.paneAnswers.clear();
  for (auto& entry : w.cache.paneReadings) wakePane(w, entry.first);
}

void beginPanePass(worker& w) {
  ++w.cache.panePass;
  auto ended = [&](const auto& entry) { return !w.state.sessions.contains(entry.first); };
  std::erase_if(w.cache.paneAnswers, ended);
  std::erase_if(w.cache.paneReadings, ended);
}

bool awaitsAgent(const tolvar::Session& s) {
  return s.PaneID.empty() && s.ReleaseRef.empty() && !Exists(JoinPath(s.Worktree, continuity::kDoneMarker)) &&
         !Exists(JoinPath(s.Worktree, std::string(harness::kHandoffReportFile)));
}

void checkPanes(const Context& ctx, worker& w) {
  std::vector<std::string> ended;
  for (auto& [task_id, s] : w.state.sessions) {
    (void)checkPane(ctx, w, task_id, nullptr, paneTrust::kStill);
    if (w.state.leases.count(task_id) == 0 && awaitsAgent(s) && !stepBusy(w, task_id)) ended.push_back(task_id);
  }
  // Nothing would start an agent for these again.
  for (const std::string& task_id : ended) {
    w.state.sessions.erase(task_id);
    Log("task " + Loggable(task_id) + ": session ended: its agent is gone and the lease is no longer held");
  }
}

}  // namespace velmora::daemon
