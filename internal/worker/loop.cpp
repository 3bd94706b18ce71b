#include "internal/worker/loop.h"
#include "internal/worker/drain.h"
#include "internal/worker/metrics.h"
#include "internal/worker/panes.h"
#include "internal/worker/pass.h"
#include "internal/worker/status_file.h"
#include "internal/worker/step_runner.h"
#include "internal/worker/task_step.h"
#include "internal/worker/worktree_watch.h"

#include <poll.h>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/sd_notify.h"

namespace velmora::daemon {

namespace {

constexpr auto kHealthCheckTimeout = std::chrono::seconds(3);

// The peers' streaks in the journal: one line when a peer stops answering,
// one when its error changes, one when it is back.
const RepeatLog::Key kAgentHost{"", "agent host"};
const RepeatLog::Key kCoordinator{"", "coordinator"};
const RepeatLog::Key kPoll{"", "poll"};

void agentHostFailed(worker& w, const Error& err) {
  const RepeatLog::Failure f = w.cache.journal.Failed(kAgentHost, err.Text());
  if (f.first) {
    Log(LogPriority::kWarning, "agent host unreachable: " + err.Text());
  } else if (f.changed) {
    Log(LogPriority::kWarning, "agent host unreachable on " + std::to_string(f.passes) + " passes: " + err.Text());
  }
}

void agentHostAnswered(worker& w) {
  if (int passes = w.cache.journal.Succeeded(kAgentHost); passes > 0) {
    Log("agent host reachable again after " + failedPasses(passes));
  }
}

// The pass of a loop whose heartbeat failed counts as failed too; its
// failure, most often the same unreachable coordinator, is not told again.
void coordinatorFailed(worker& w, const Error& err) {
  const RepeatLog::Failure f = w.cache.journal.Failed(kCoordinator, err.Text());
  if (f.first) {
    Log(LogPriority::kWarning, "heartbeat: " + err.Text());
  } else if (f.changed) {
    Log(LogPriority::kWarning,
        "coordinator unreachable on " + std::to_string(f.passes) + " passes: heartbeat: " + err.Text());
  }
}

void coordinatorAnswered(worker& w) {
  if (int passes = w.cache.journal.Succeeded(kCoordinator); passes > 0) {
    Log("coordinator reachable again after " + failedPasses(passes));
  }
}

// Whether the agent host's socket is another file than the last check
// found: a host started again, whose pane IDs may name other panes. Cost:
// one lstat (none for a TCP address).
bool agentHostReplaced(worker& w) {
  if (tolvar::IsTCPAddress(w.services.tolvar->Path, nullptr)) return false;
  workerCache::hostSocket& known = w.cache.agentHostSocket;
  auto info = LstatFile(w.services.tolvar->Path);
  if (!info) {
    const bool was = known.known;
    known = {};
    return was;
  }
  const bool replaced = known.known && (known.dev != uint64_t(info->dev) || known.ino != uint64_t(info->ino) ||
                                        known.made != info->change_time);
  known = {.known = true, .dev = uint64_t(info->dev), .ino = uint64_t(info->ino), .made = info->change_time};
  return replaced;
}

}  // namespace

Ticker::Ticker(Duration period) : period_(period), start_(Clock::now()), next_(start_ + period) {}

Status Ticker::Wait(const Context& ctx, const std::vector<int>& wake_fds, const std::function<void(size_t)>& on_wake) {
  auto now = Clock::now();
  while (now < next_) {
    auto r = WaitReadable(ctx, wake_fds, next_);
    if (!r && !r.error().Is(ErrDeadlineExceeded)) return Fail(r.error());
    if (Error e = ctx.Err()) return Fail(e);
    if (r && on_wake) on_wake(*r);
    now = Clock::now();
  }
  // Ticks that fell due while nobody waited were dropped, except the one
  // just taken; the next one is the first after now.
  auto elapsed = (now - start_) / period_;
  next_ = start_ + (elapsed + 1) * period_;
  return Ok();
}


federation::WorkerHealth health(const Context& ctx, worker& w) {
  federation::WorkerHealth h;
  h.TolvarStatus = "unknown";
  if (!w.state.sessions.empty()) {
    const auto& [task_id, session] = *w.state.sessions.begin();  // smallest task ID
    h.ActiveTask = task_id;
    h.ActivePane = session.PaneID;
  }
  if (w.services.tolvar != nullptr) {
    auto [check_ctx, cancel] = WithTimeout(ctx, kHealthCheckTimeout);
    auto st = w.services.tolvar->CheckProtocol(check_ctx, tolvar::kProtocol);
    cancel();
    h.CheckedAt = Time::NowUTC();
    // What the host said of its panes before it went away, or before it
    // was started again, no longer holds.
    if (agentHostReplaced(w) || !st) forgetPaneTrust(w);
    if (!st) {
      h.TolvarStatus = "unreachable";
      recordError(w, Wrap("local tolvar", st.error()));
      agentHostFailed(w, st.error());
    } else {
      h.TolvarStatus = "reachable";
      agentHostAnswered(w);
    }
  }
  h.LastError = w.cache.lastError;
  h.ErrorAt = w.cache.lastErrorAt;
  return h;
}

bool reRegisterAfterCoordinatorRestart(const Context& ctx, worker& w, const Error& err) {
  if (err.Empty() || err.Text().find("401 Unauthorized: unknown worker") == std::string::npos) return false;
  auto st = w.services.api.Register(ctx, w.settings.registration);
  if (!st) {
    Log("re-register: " + st.error().Text());
    return false;
  }
  Log("re-registered after coordinator restart");
  return true;
}

void Run(const Context& ctx, worker& w, Duration period) { Run(ctx, w, period, ctx); }

Status sendHeartbeat(const Context& ctx, worker& w, const federation::WorkerHealth& h) {
  Status hb = w.services.api.Heartbeat(ctx, h);
  noteHeartbeat(w, h, hb);
  if (!hb) {
    recordError(w, Wrap("heartbeat", hb.error()));
    coordinatorFailed(w, hb.error());
  } else {
    coordinatorAnswered(w);
  }
  return hb;
}

bool passRound(const Context& ctx, worker& w, const federation::WorkerHealth& h, bool heartbeat_ok) {
  const Deadline pass_started = Clock::now();
  const uint64_t saves_before = w.cache.lastSave.encodes;
  auto pass = once(ctx, w);
  watchWorktrees(w);
  observePass(w, h, Clock::now() - pass_started, bool(pass));
  // The service manager restarts a loop that stops coming round.
  (void)Notify("WATCHDOG=1");
  if (!pass) {
    recordError(w, Wrap("poll", pass.error()));
    if (heartbeat_ok) logFailure(w, kPoll, "poll: " + pass.error().Text(), pass.error().Text());
    reRegisterAfterCoordinatorRestart(ctx, w, pass.error());
  } else {
    logRecovery(w, kPoll);
  }
  writeStatusFile(w);
  return pass && w.cache.lastSave.encodes != saves_before;
}

void Run(const Context& ctx, worker& w, Duration period, const Context& drain) {
  Ticker ticker(period);
  // A coordinator that accepts the registration but still refuses the next
  // heartbeat would otherwise have the loop re-register without pause; the
  // immediate retry is taken once, then the loop waits for the ticker.
  bool retried_at_once = false;
  // The pass after one that changed anything runs at once, once: what the
  // change led to (a step to take, an event to read) waits no tick.
  bool at_once = false;
  for (;;) {
    if (drain.Done() && !ctx.Done()) beginDrain(w);
    const federation::WorkerHealth h = health(ctx, w);
    const Status hb = at_once ? Ok() : sendHeartbeat(ctx, w, h);
    if (!hb && reRegisterAfterCoordinatorRestart(ctx, w, hb.error()) && !retried_at_once) {
      retried_at_once = true;
      continue;
    }
    retried_at_once = false;
    const bool changed = passRound(ctx, w, h, bool(hb));
    if (finishDrain(w)) return;
    if (changed && !at_once && !ctx.Done()) {
      at_once = true;
      continue;
    }
    at_once = false;
    StepRunner* steps = w.services.steps;
    const std::vector<int> wake = {steps == nullptr ? -1 : steps->WakeFd(), worktreeWatchFd(w)};
    auto woken = [&](size_t which) {
      if (which == 0) {
        takeInSteps(w);
        watchWorktrees(w);  // a session a start just recorded is watched at once
      }
      if (which == 1) worktreesChanged(ctx, w);
      writeStatusFile(w);  // what a step ended shows now, not after the next pass
    };
    // A drain asked for between passes starts at once.
    if (!ticker.Wait(draining(w) ? ctx : drain, wake, woken) && ctx.Done()) return;
  }
}

}  // namespace velmora::daemon
